// The Portal page's footer and empty state: package notices and the reload of the packages.

#include "portal_footer.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "icons.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/portal_customise_rules.hpp"
#include "quillmere/ipc/request_table.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

namespace {

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg_text(kit::Msg id) { return QString::fromUtf8(loc()[id]); }

// A package notice: one wrapping line of text.
QLabel* package_notice(const std::string& text, QWidget* parent) {
  auto* l = new QLabel(QString::fromStdString(text), parent);
  l->setObjectName("packageNotice");
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

QLabel* caution_icon(int size, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8("\u26A0"), parent);
  PortalStyles::apply(l, "CautionIcon");
  QFont f = l->font();
  f.setPixelSize(size);
  l->setFont(f);
  return l;
}

bool same_skipped(const std::vector<kit::SkippedPackage>& a,
                  const std::vector<kit::SkippedPackage>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.key == y.key && x.name == y.name && x.source == y.source && x.reason == y.reason;
  });
}

void clear_layout(QWidget* w) {
  while (auto* item = w->layout()->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
}

}  // namespace

// ---- ReloadButton

ReloadButton::ReloadButton(kit::PortalPickerModel& model, bool accent, QWidget* parent)
    : QWidget(parent), model_(model) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  button_ = new QPushButton(msg_text(kit::Msg::PortalReloadButton), this);
  set_look(button_, accent ? "portalAccent" : "SmallButton");
  lock_ = new LockMark(this);
  l->addWidget(button_, 0, Qt::AlignVCenter);
  l->addWidget(lock_, 0, Qt::AlignVCenter);
  connect(button_, &QPushButton::clicked, this, &ReloadButton::reload);
  update_state();
}

// The pool only unlocks (when the session needs it) and answers here once; the reload itself runs
// on the page's loop, where the model lives, rather than the pool waiting there for it.
void ReloadButton::reload() {
  auto* lock = SessionLock::of(this);
  if (!lock || reloading_->load()) return;
  auto reloading = reloading_;
  auto allowed = std::make_shared<std::atomic<bool>>(false);
  QPointer<ReloadButton> self(this);
  lock->run_protected([reloading] { return !reloading->load(); }, ipc::request_types::ReloadPortals,
                      [allowed]() -> asio::awaitable<std::optional<kit::IpcFailure>> {
                        allowed->store(true);
                        co_return std::nullopt;
                      },
                      std::nullopt,
                      [self, allowed](std::optional<kit::IpcFailure>) {
                        if (self && allowed->load() && !self->model_.reloading())
                          Q_EMIT self->reload_requested();
                      });
}

void ReloadButton::update_state() {
  const bool reloading = model_.reloading();
  reloading_->store(reloading);
  button_->setText(
      msg_text(reloading ? kit::Msg::PortalReloadRunning : kit::Msg::PortalReloadButton));
  button_->setEnabled(model_.can_edit() && !reloading);
  lock_->show_state(LockState{true, false});
}

// ---- PortalFooter

PortalFooter::PortalFooter(kit::PortalPickerModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName("portalFooter");
  setAttribute(Qt::WA_StyledBackground);
  set_look(this, "Footer");
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(20, 7, 20, 7);
  notices_ = new QPushButton(this);
  set_look(notices_, "FooterNotices");
  auto* content = new QHBoxLayout(notices_);
  content->setContentsMargins(0, 2, 4, 2);
  content->setSpacing(5);
  content->addWidget(caution_icon(14, notices_));
  caution_ = new QLabel(notices_);
  PortalStyles::apply(caution_, "CautionText");
  content->addWidget(caution_);
  chevron_ = new QLabel(QString::fromUtf8("\u02C4"), notices_);
  PortalStyles::apply(chevron_, "CautionIcon");
  content->addWidget(chevron_, 0, Qt::AlignVCenter);
  all_loaded_ = PortalStyles::secondary_line(msg_text(kit::Msg::PortalNoticesNone), this);
  flyout_ = new Flyout(this, "CustomisePresenter");
  auto* list_host = new QWidget(flyout_);
  list_host->setFixedWidth(420);
  list_ = list_host;
  auto* ll = new QVBoxLayout(list_);
  ll->setContentsMargins(12, 12, 12, 12);
  ll->setSpacing(8);
  flyout_->set_content(list_);
  connect(flyout_, &Flyout::closed, this,
          [this] { chevron_->setText(QString::fromUtf8("\u02C4")); });
  connect(notices_, &QPushButton::clicked, this, [this] {
    chevron_->setText(QString::fromUtf8("\u02C5"));
    flyout_->show_at(notices_, Flyout::Placement::TopEdgeAlignedLeft);
  });
  reload_ = new ReloadButton(model, false, this);
  connect(reload_, &ReloadButton::reload_requested, this, &PortalFooter::reload_requested);
  l->addWidget(notices_, 0, Qt::AlignLeft | Qt::AlignVCenter);
  l->addWidget(all_loaded_, 0, Qt::AlignLeft | Qt::AlignVCenter);
  l->addStretch(1);
  l->addWidget(reload_, 0, Qt::AlignVCenter);
}

void PortalFooter::update_from(const kit::PortalPicker& picker, bool locked) {
  const auto notices = kit::Notices::of(model_, picker);
  setVisible(!(notices.empty() && locked));
  notices_->setVisible(!notices.empty());
  all_loaded_->setVisible(notices.empty());
  const QString count = QString::fromStdString(
      loc().format(kit::Msg::PortalNoticesCount, {static_cast<int>(notices.size())}));
  caution_->setText(count);
  notices_->setAccessibleName(count);
  // The button's own size hint knows nothing of the row inside it.
  notices_->setMinimumSize(notices_->layout()->sizeHint());
  reload_->setVisible(!locked);
  reload_->update_state();
  if (notices == last_) return;
  last_ = notices;
  ++list_builds_;
  clear_layout(list_);
  auto* hint = PortalStyles::secondary(msg_text(kit::Msg::PortalNoticesHint), list_);
  hint->setWordWrap(true);
  list_->layout()->addWidget(hint);
  for (const auto& n : notices) list_->layout()->addWidget(package_notice(n, list_));
}

QStringList PortalFooter::listed() const {
  QStringList out;
  for (int i = 0; i < list_->layout()->count(); ++i)
    if (auto* l = qobject_cast<QLabel*>(list_->layout()->itemAt(i)->widget())) out << l->text();
  return out;
}

// ---- PortalErrorState

PortalErrorState::PortalErrorState(kit::PortalPickerModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* host = new QWidget();
  auto* hl = new QHBoxLayout(host);
  hl->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget(host);
  column->setMaximumWidth(480);
  hl->addStretch(1);
  hl->addWidget(column, 10);
  hl->addStretch(1);
  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(24, 24, 24, 24);
  v->setSpacing(10);
  v->addWidget(caution_icon(30, column), 0, Qt::AlignHCenter);
  title_ = new QLabel(msg_text(kit::Msg::PortalEmptyTitle), column);
  QFont f = title_->font();
  f.setPixelSize(20);
  f.setWeight(QFont::DemiBold);
  title_->setFont(f);
  title_->setWordWrap(true);
  title_->setAlignment(Qt::AlignHCenter);
  title_->setAccessibleDescription("heading 2");
  v->addWidget(title_);
  explanation_ = PortalStyles::secondary({}, column);
  explanation_->setWordWrap(true);
  explanation_->setAlignment(Qt::AlignHCenter);
  v->addWidget(explanation_);
  reasons_ = new QWidget(column);
  auto* rl = new QVBoxLayout(reasons_);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(8);
  v->addWidget(reasons_);
  lock_hint_ = new QWidget(column);
  auto* ll = new QHBoxLayout(lock_hint_);
  ll->setContentsMargins(0, 0, 0, 0);
  ll->setSpacing(6);
  auto* padlock = new QLabel(lock_hint_);
  padlock->setPixmap(glyph_icon(glyph::lock_closed, QColor(0, 0, 0, 158), 12).pixmap(12, 12));
  ll->addWidget(padlock);
  ll->addWidget(PortalStyles::secondary_line(msg_text(kit::Msg::PortalEmptyLocked), lock_hint_));
  v->addWidget(lock_hint_, 0, Qt::AlignHCenter);
  reload_ = new ReloadButton(model, true, column);
  connect(reload_, &ReloadButton::reload_requested, this, &PortalErrorState::reload_requested);
  v->addWidget(reload_, 0, Qt::AlignHCenter);
  v->addStretch(1);
  scroll->setWidget(host);
}

void PortalErrorState::update_from(bool locked) {
  const auto skipped = model_.skipped();
  explanation_->setText(msg_text(skipped.empty() ? kit::Msg::PortalEmptyNone
                                 : kit::Notices::spiral_skipped(skipped)
                                     ? kit::Msg::PortalEmptySpiralSkipped
                                     : kit::Msg::PortalEmptySkipped));
  lock_hint_->setVisible(locked);
  reload_->setVisible(!locked);
  reload_->update_state();
  if (built_ && same_skipped(skipped, last_)) return;
  built_ = true;
  last_ = skipped;
  clear_layout(reasons_);
  for (const auto& s : skipped)
    reasons_->layout()->addWidget(package_notice(kit::Notices::skipped(loc(), s), reasons_));
}

QStringList PortalErrorState::reasons() const {
  QStringList out;
  for (int i = 0; i < reasons_->layout()->count(); ++i)
    if (auto* l = qobject_cast<QLabel*>(reasons_->layout()->itemAt(i)->widget())) out << l->text();
  return out;
}

}  // namespace quillmere::configurator
