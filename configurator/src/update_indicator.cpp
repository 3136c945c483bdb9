// The title bar's update button and its flyout with the version, notes and a safe Download link.

#include "update_indicator.hpp"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "icons.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
const kit::Loc& loc() { return kit::Loc::current(); }
QString msg_text(kit::Msg id) {
  const auto t = loc()[id];
  return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

QColor secondary_text(const QWidget* w) {
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(0.62);
  return c;
}

}  // namespace

UpdateIndicator::UpdateIndicator(bool open_on_first_show, QWidget* parent)
    : QToolButton(parent), open_on_first_show_(open_on_first_show) {
  launch = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  setObjectName("updateIndicator");
  setFixedSize(36, 32);
  setAutoRaise(true);
  setIconSize(QSize(16, 16));
  set_look(this, "updateIndicator");
  setIcon(glyph_icon(glyph::download, palette().color(QPalette::Highlight), 16));
  setProperty("glyph", static_cast<uint>(glyph::download));
  connect(this, &QToolButton::clicked, this, [this] { show_flyout(); });
  setVisible(false);
}

void UpdateIndicator::set(const std::optional<kit::UpdateNotice>& notice) {
  if (!notice) {
    shown_.reset();
    if (flyout_) flyout_->hide();
    setVisible(false);
    return;
  }
  // An equal notice changes nothing, so an open flyout stays as it is.
  if (notice != shown_) {
    shown_ = notice;
    const QString help = qs(loc().format(kit::Msg::UpdateIndicatorHelp, {notice->version}));
    setToolTip(help);
    setAccessibleName(help);
    build(*notice);
  }
  setVisible(true);
  if (open_on_first_show_) {
    open_on_first_show_ = false;
    open();
  }
}

void UpdateIndicator::open() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (shown_ && isVisible()) show_flyout();
      },
      Qt::QueuedConnection);
}

void UpdateIndicator::show_flyout() {
  if (!flyout_ || !shown_) return;
  flyout_->adjustSize();
  // Below the button, kept on the window's screen.
  QPoint at = mapToGlobal(QPoint(width() / 2 - flyout_->width() / 2, height()));
  if (const QWidget* top = window()) {
    const QRect bounds(top->mapToGlobal(QPoint(0, 0)), top->size());
    at.setX(std::clamp(at.x(), bounds.left(),
                       std::max(bounds.left(), bounds.right() - flyout_->width())));
  }
  flyout_->move(at);
  flyout_->show();
}

void UpdateIndicator::build(const kit::UpdateNotice& notice) {
  const bool was_open = flyout_ && flyout_->isVisible();
  if (flyout_) flyout_->deleteLater();
  flyout_ = new QFrame(this, Qt::Popup);
  flyout_->setObjectName("updateFlyout");
  flyout_->setFrameShape(QFrame::StyledPanel);
  auto* outer = new QVBoxLayout(flyout_);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* content = new QWidget(flyout_);
  content->setFixedWidth(320);
  outer->addWidget(content);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(10);

  auto* heading = new QVBoxLayout();
  heading->setSpacing(2);
  auto* title = new QLabel(msg_text(kit::Msg::UpdatePopoverTitle), content);
  QFont title_font = title->font();
  title_font.setPixelSize(16);
  title_font.setWeight(QFont::DemiBold);
  title->setFont(title_font);
  heading->addWidget(title);
  auto* version =
      new QLabel(qs(loc().format(kit::Msg::UpdatePopoverVersion, {notice.version})), content);
  QPalette secondary = version->palette();
  secondary.setColor(QPalette::WindowText, secondary_text(this));
  version->setPalette(secondary);
  heading->addWidget(version);
  stack->addLayout(heading);

  auto* notes_heading = new QLabel(msg_text(kit::Msg::UpdatePopoverNotes), content);
  QFont semibold = notes_heading->font();
  semibold.setWeight(QFont::DemiBold);
  notes_heading->setFont(semibold);
  stack->addWidget(notes_heading);

  auto* scroll = new QScrollArea(content);
  scroll->setObjectName("updateNotes");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  scroll->setMaximumHeight(160);
  const bool has_notes = notice.release_notes && !notice.release_notes->empty();
  auto* notes =
      new QLabel(has_notes ? qs(*notice.release_notes) : msg_text(kit::Msg::UpdatePopoverNoNotes));
  notes->setObjectName("updateNotesText");
  notes->setTextFormat(Qt::PlainText);
  notes->setWordWrap(true);
  notes->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  notes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (!has_notes) notes->setPalette(secondary);
  scroll->setWidget(notes);
  // At most 160 high: shorter notes take only their own height.
  notes->setFixedWidth(320 - 16);
  scroll->setFixedHeight(std::min(160, notes->heightForWidth(320 - 16) + 2));
  stack->addWidget(scroll);

  if (notice.download_uri) {
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* download = new QPushButton(msg_text(kit::Msg::UpdatePopoverDownload), content);
    download->setObjectName("updateDownload");
    download->setDefault(true);
    const QUrl url(qs(*notice.download_uri));
    // The flyout stays open; what the handler does with the link is not examined.
    connect(download, &QPushButton::clicked, this, [this, url] {
      if (launch) launch(url);
    });
    row->addWidget(download);
    stack->addLayout(row);
  }
  if (was_open) show_flyout();
}

}  // namespace quillmere::configurator
