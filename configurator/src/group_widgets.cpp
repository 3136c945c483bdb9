// The Group page's small controls: the status dot, the notice card and the device row.

#include "group_widgets.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <algorithm>

#include "icons.hpp"

namespace quillmere::configurator {

namespace {

void set_opacity(QWidget* w, double opacity) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  if (opacity >= 1.0) {
    // Fully opaque needs no effect (each costs an offscreen pass when painted).
    if (effect) w->setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    effect = new QGraphicsOpacityEffect(w);
    w->setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity);
}

// Secondary text: the palette's dark tone, without a style sheet.
void quiet(QLabel* l) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, p.color(QPalette::Dark).darker(130));
  l->setPalette(p);
}

QLabel* wrapping_label(QWidget* parent) {
  auto* l = new WrappedLabel(parent);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

// The desired width of a label's text on one line, as if it had unlimited space.
int one_line_width(const QLabel* label) {
  if (label->isHidden() || label->text().isEmpty()) return 0;
  return QFontMetrics(label->font()).horizontalAdvance(label->text());
}

}  // namespace

// ---- WrappedLabel

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) { setWordWrap(true); }

int WrappedLabel::heightForWidth(int width) const {
  if (measured_text_ != text() || measured_font_ != font()) {
    heights_.fill({});
    measured_text_ = text();
    measured_font_ = font();
  }
  for (const auto& h : heights_)
    if (h.width == width) return h.height;
  const int height = QLabel::heightForWidth(width);
  heights_[next_] = {width, height};
  next_ = (next_ + 1) % heights_.size();
  return height;
}

bool WrappedLabel::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::Polish:
    case QEvent::StyleChange:
    case QEvent::FontChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
      heights_.fill({});
      break;
    default:
      break;
  }
  return QLabel::event(e);
}

// ---- StatusDot

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }

QColor StatusDot::colour_of(int look) {
  switch (look) {
    case 0:
      return QColor(0x0f, 0x7b, 0x0f);
    case 1:
      return QColor(0xe0, 0x7a, 0x00);
    case 2:
      return QColor(0xc4, 0x2b, 0x1c);
    case 3:
      return QColor(0x00, 0x5f, 0xb8);
    default:
      return QColor(0x8a, 0x8a, 0x8a);
  }
}

void StatusDot::set(int look) {
  look_ = std::clamp(look, 0, 4);
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = colour_of(look_);
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  if (look_ == 4) {
    p.setPen(QPen(c, 1.5));
    p.setBrush(Qt::NoBrush);
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
  }
  p.drawEllipse(r);
}

// ---- NoticeCard

NoticeCard::NoticeCard(QWidget* parent) : QFrame(parent) {
  setObjectName("noticeCard");
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(16, 12, 16, 12);
  grid_->setHorizontalSpacing(12);
  grid_->setVerticalSpacing(0);

  icon_ = new QLabel(this);
  icon_->setFixedSize(20, 20);
  grid_->addWidget(icon_, 0, 0, Qt::AlignTop);

  text_ = new QWidget(this);
  auto* texts = new QVBoxLayout(text_);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(4);
  title_ = wrapping_label(text_);
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  body_ = wrapping_label(text_);
  hint_ = wrapping_label(text_);
  quiet(hint_);
  countdown_ = new QLabel(text_);
  quiet(countdown_);
  code_box_ = new QFrame(text_);
  code_box_->setFrameShape(QFrame::Box);
  {
    // A quiet outline; the code itself in the normal text colour.
    QPalette p = code_box_->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::Mid));
    code_box_->setPalette(p);
  }
  code_box_->setAutoFillBackground(true);
  code_box_->setBackgroundRole(QPalette::Window);
  auto* code_layout = new QHBoxLayout(code_box_);
  code_layout->setContentsMargins(10, 4, 10, 4);
  code_ = new QLabel(code_box_);
  {
    QPalette p = code_->palette();
    p.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
    code_->setPalette(p);
  }
  QFont mono = code_->font();
  mono.setPointSizeF(mono.pointSizeF() * 1.5);
  mono.setWeight(QFont::DemiBold);
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  code_->setFont(mono);
  code_layout->addWidget(code_);
  texts->addWidget(title_);
  texts->addWidget(body_);
  texts->addWidget(hint_);
  texts->addWidget(code_box_, 0, Qt::AlignLeft);
  texts->addWidget(countdown_);

  buttons_ = new QWidget(this);
  auto* row = new QHBoxLayout(buttons_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  secondary_ = new QPushButton(buttons_);
  primary_ = new QPushButton(buttons_);
  accent(primary_);
  lock_ = new LockMark(buttons_);
  row->addWidget(secondary_);
  row->addWidget(primary_);
  row->addWidget(lock_);
  connect(primary_, &QPushButton::clicked, this, &NoticeCard::primary_clicked);
  connect(secondary_, &QPushButton::clicked, this, &NoticeCard::secondary_clicked);

  grid_->addWidget(text_, 0, 1);
  grid_->addWidget(buttons_, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
  grid_->setColumnStretch(1, 1);
  set_kind(kit::NoticeKind::Request);
}

void NoticeCard::set_kind(kit::NoticeKind kind) {
  kind_ = kind;
  const char32_t g = kind == kit::NoticeKind::Failed    ? glyph::critical
                     : kind == kit::NoticeKind::Waiting ? glyph::info
                                                        : glyph::people;
  const QColor c =
      kind == kit::NoticeKind::Failed ? StatusDot::colour_of(2) : StatusDot::colour_of(3);
  icon_->setPixmap(glyph_icon(g, c, 20).pixmap(20, 20));
  icon_->setProperty("glyph", static_cast<uint>(g));
  restyle();
}

void NoticeCard::set_highlighted(bool on) {
  highlighted_ = on;
  restyle();
}

void NoticeCard::restyle() {
  // Painted by the card itself (paintEvent): style sheets per card would cost a polish each.
  setProperty("frame", kind_ == kit::NoticeKind::Failed ? "error" : "card");
  update();
}

void NoticeCard::paintEvent(QPaintEvent*) {
  // The error frame for Failed, the normal frame otherwise; the highlight is an accent border.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool failed = kind_ == kit::NoticeKind::Failed;
  const QColor border = highlighted_ ? QColor(0x00, 0x5f, 0xb8)
                        : failed     ? QColor(0xe8, 0xa3, 0x9b)
                                     : palette().color(QPalette::Mid);
  const QColor fill = failed ? QColor(0xfd, 0xe7, 0xe9) : palette().color(QPalette::Base);
  const double width = highlighted_ ? 2 : 1;
  p.setPen(QPen(border, width));
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 8, 8);
}

void NoticeCard::set_text(const QString& title, const QString& body, std::optional<QString> hint) {
  title_->setText(title);
  body_->setText(body);
  hint_->setText(hint.value_or(QString()));
  hint_->setVisible(hint.has_value());
  relayout();
}

void NoticeCard::set_countdown(std::optional<QString> text) {
  countdown_->setText(text.value_or(QString()));
  // The label keeps the largest size its texts needed: a size that stays fixed lets the next
  // second's text repaint only the label instead of laying out the card and the page again.
  const QSize needed = countdown_->sizeHint().expandedTo(countdown_->minimumSize());
  if (needed != countdown_->minimumSize() || needed != countdown_->maximumSize())
    countdown_->setFixedSize(needed);
  countdown_->setVisible(text.has_value());
}

void NoticeCard::set_code(std::optional<QString> code, const QString& accessible_name) {
  code_->setText(code.value_or(QString()));
  code_box_->setVisible(code.has_value());
  code_box_->setAccessibleName(accessible_name);
  code_->setAccessibleName(accessible_name);
}

void NoticeCard::set_buttons(std::optional<QString> secondary, bool secondary_enabled,
                             std::optional<QString> primary, bool primary_enabled, LockState lock) {
  secondary_->setVisible(secondary.has_value());
  secondary_->setText(secondary.value_or(QString()));
  SessionLock::set_action(primary_, lock_, primary, lock);
  secondary_->setEnabled(secondary_enabled);
  primary_->setEnabled(primary_enabled);
  relayout();
}

void NoticeCard::set_enabled_buttons(bool secondary, bool primary) {
  secondary_->setEnabled(secondary);
  primary_->setEnabled(primary);
}

void NoticeCard::show_content(const kit::NoticeContent& c, LockState primary_lock) {
  set_kind(c.kind);
  set_highlighted(c.highlighted);
  set_text(qtext(c.title), qtext(c.body), qtext(c.hint));
  set_code(qtext(c.code), qtext(c.code_name));
  set_buttons(qtext(c.buttons.secondary), c.buttons.secondary_enabled, qtext(c.buttons.primary),
              c.buttons.primary_enabled, primary_lock);
}

void NoticeCard::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  relayout();
}

void NoticeCard::relayout() {
  const int button_width = buttons_->sizeHint().width();
  const bool any = secondary_->isVisibleTo(this) || primary_->isVisibleTo(this);
  int text_width = 0;
  for (const QLabel* l : {title_, body_, hint_})
    text_width = std::max(text_width, one_line_width(l));
  // The text cell's width: the card's, less its margins and the icon column.
  const auto m = grid_->contentsMargins();
  const double available =
      width() - m.left() - m.right() - icon_->width() - grid_->horizontalSpacing();
  const bool wrap = kit::NoticeLayout::wraps(available, any ? button_width : 0, text_width);
  if (wrap == wrapped_) return;
  wrapped_ = wrap;
  grid_->removeWidget(text_);
  grid_->removeWidget(buttons_);
  const int gap = static_cast<int>(kit::NoticeLayout::wrapped_gap);
  if (wrap) {
    grid_->addWidget(text_, 0, 1, 1, 2);
    grid_->addWidget(buttons_, 1, 1, 1, 2, Qt::AlignLeft);
    buttons_->setContentsMargins(0, gap, 0, 0);
  } else {
    grid_->addWidget(text_, 0, 1, 1, 1);
    grid_->addWidget(buttons_, 0, 2, 1, 1, Qt::AlignRight | Qt::AlignVCenter);
    buttons_->setContentsMargins(0, 0, 0, 0);
  }
}

// ---- DeviceRow

DeviceRow::DeviceRow(QWidget* parent) : QFrame(parent) {
  setObjectName("deviceRow");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(12);
  badge_ = new QLabel(this);
  badge_->setFixedSize(32, 32);
  badge_->setAlignment(Qt::AlignCenter);
  badge_->setObjectName("badge");
  badge_->setPixmap(
      glyph_icon(glyph::this_pc, palette().color(QPalette::WindowText), 18).pixmap(18, 18));
  row->addWidget(badge_, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  subtitle_ = new QLabel(this);
  quiet(subtitle_);
  note_ = new WrappedLabel(this);
  quiet(note_);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  texts->addWidget(note_);
  row->addLayout(texts, 1);

  status_ = new QWidget(this);
  auto* status = new QHBoxLayout(status_);
  status->setContentsMargins(0, 0, 0, 0);
  status->setSpacing(6);
  dot_ = new StatusDot(status_);
  status_text_ = new QLabel(status_);
  status->addWidget(dot_);
  status->addWidget(status_text_);
  row->addWidget(status_);

  action_ = new QPushButton(this);
  lock_ = new LockMark(this);
  row->addWidget(action_);
  row->addWidget(lock_);
  connect(action_, &QPushButton::clicked, this, &DeviceRow::invoked);
  set_divider(false);
}

void DeviceRow::set_divider(bool on) {
  divider_ = on;
  update();
}

void DeviceRow::paintEvent(QPaintEvent*) {
  // The line above every row but the first.
  if (!divider_) return;
  QPainter p(this);
  p.setPen(palette().color(QPalette::Mid));
  p.drawLine(0, 0, width(), 0);
}

void DeviceRow::set(const QString& title, const QString& subtitle, std::optional<QString> note,
                    std::optional<QString> tooltip) {
  title_->setText(title);
  subtitle_->setText(subtitle);
  const QString tip = tooltip.value_or(QString());
  subtitle_->setToolTip(tip);
  // The tooltip stays reachable on the title when there is no subtitle to hover.
  title_->setToolTip(subtitle.isEmpty() ? tip : QString());
  subtitle_->setVisible(!subtitle.isEmpty());
  note_->setText(note.value_or(QString()));
  note_->setVisible(note.has_value());
}

void DeviceRow::set_status(bool shown, int look, const QString& text) {
  status_->setVisible(shown);
  if (shown) dot_->set(look);
  status_text_->setText(text);
  const double opacity = look == 4 ? 0.5 : 1.0;
  set_opacity(title_, opacity);
  set_opacity(badge_, opacity);
  title_->setProperty("opacity", opacity);
  badge_->setProperty("opacity", opacity);
}

void DeviceRow::set_action(const QString& text, bool enabled, LockState lock) {
  SessionLock::set_action(action_, lock_, text, lock);
  action_->setEnabled(enabled);
}

void DeviceRow::show_content(const kit::DeviceRowContent& r) {
  set_divider(r.divider);
  set(qtext(r.title), qtext(r.subtitle), qtext(r.note), qtext(r.tooltip));
  set_status(r.status_shown, r.status_shown ? r.dot : 0, qtext(r.status_text));
  set_action(qtext(r.action), r.action_enabled, {true, r.action_locked});
}

void accent(QPushButton* button) {
  // The Windows style draws a push button's face itself and takes only the text colour from the
  // palette, which left white text on a light face there; Fusion, the style elsewhere, paints
  // both from the palette.
  static QStyle* const painted = QStyleFactory::create("Fusion");
  if (painted) button->setStyle(painted);
  QPalette p = button->palette();
  p.setColor(QPalette::Button, QColor(0x00, 0x5f, 0xb8));
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(0x9f, 0xb8, 0xd6));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0));
  button->setPalette(p);
}

}  // namespace quillmere::configurator
