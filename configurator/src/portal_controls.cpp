// The Portal page's shared small controls: named styles, badges, the favourite star, segments.

#include "portal_controls.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <QtMath>
#include <stdexcept>

#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/portal_picker.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

namespace {

QString msg_text(kit::Msg id) { return QString::fromUtf8(kit::Loc::current()[id]); }
QString msg_format(kit::Msg id, const QString& arg) {
  return QString::fromStdString(kit::Loc::current().format(id, {arg.toStdString()}));
}

}  // namespace

void PortalStyles::apply(QWidget* widget, const QString& key) { set_look(widget, key); }

QLabel* PortalStyles::secondary(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  apply(l, "SecondaryText");
  return l;
}

QLabel* PortalStyles::secondary_line(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  apply(l, "SecondaryLine");
  return l;
}

QFrame* PortalStyles::divider(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setFixedHeight(1);
  apply(f, "Divider");
  return f;
}

const QColor& PortalStyles::star_colour() {
  static const QColor colour(255, 200, 61, 255);
  return colour;
}

// ---- Badge

Badge::Badge(QWidget* parent) : QLabel(parent) { set({}, BadgeTone::Accent); }

void Badge::set(const QString& text, BadgeTone tone) {
  setText(text);
  style_ = tone == BadgeTone::Accent    ? "BadgeAccent"
           : tone == BadgeTone::Neutral ? "BadgeNeutral"
                                        : "BadgeError";
  PortalStyles::apply(this, style_);
}

// ---- StarButton

StarButton::StarButton(bool compact, QWidget* parent) : QPushButton(parent), compact_(compact) {
  PortalStyles::apply(this, "PlainButton");
  setFixedSize(compact ? 24 : 28, compact ? 24 : 28);
  setFocusPolicy(compact ? Qt::ClickFocus : Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void StarButton::set(bool favourite, const QString& name) {
  favourite_ = favourite;
  shown_ = true;
  if (favourite)
    colour_ = PortalStyles::star_colour();
  else if (compact_)
    colour_ = Qt::white;
  else
    colour_ = QColor(0, 0, 0, 158);  // the "StarOff" look
  setToolTip(msg_text(favourite ? kit::Msg::PortalStarRemove : kit::Msg::PortalStarAdd));
  setAccessibleName(
      msg_format(favourite ? kit::Msg::PortalStarRemoveNamed : kit::Msg::PortalStarAddNamed, name));
  update();
}

void StarButton::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (compact_) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 0x73));
    p.drawRoundedRect(rect(), 12, 12);
  } else if (underMouse()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 12));
    p.drawRoundedRect(rect(), 4, 4);
  }
  if (hasFocus() && !compact_) {
    p.setPen(QPen(QColor(0, 0, 0, 200), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
  }
  if (!shown_) return;
  // A five-pointed star of the icon's size, centred.
  const double outer = (compact_ ? 13 : 17) / 2.0, inner = outer * 0.45;
  const QPointF c = QRectF(rect()).center();
  QPainterPath star;
  for (int i = 0; i < 10; ++i) {
    const double r = i % 2 == 0 ? outer : inner;
    const double a = -M_PI / 2 + i * M_PI / 5;
    const QPointF pt(c.x() + r * std::cos(a), c.y() + r * std::sin(a) + outer * 0.08);
    i == 0 ? star.moveTo(pt) : star.lineTo(pt);
  }
  star.closeSubpath();
  if (favourite_) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
  } else {
    p.setPen(QPen(colour_, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
  }
  p.drawPath(star);
  (void)event;
}

// ---- Segments

Segments::Segments(const QString& label, const std::vector<Item>& items, QWidget* parent)
    : QWidget(parent) {
  setAttribute(Qt::WA_StyledBackground);
  setObjectName("segments");
  set_look(this, "SegmentTrack");
  setAccessibleName(label);
  auto* track = new QHBoxLayout(this);
  track->setContentsMargins(2, 2, 2, 2);
  track->setSpacing(2);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* b = new QPushButton(items[i].label, this);
    PortalStyles::apply(b, "SegmentOff");
    b->setAccessibleName(items[i].label);
    if (items[i].tooltip) {
      b->setToolTip(*items[i].tooltip);
      b->setAccessibleDescription(*items[i].tooltip);
    }
    // One tab stop for the row: the first button; the arrows move within.
    b->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
    b->installEventFilter(this);
    connect(b, &QPushButton::clicked, this, [this, i] { choose(static_cast<int>(i)); });
    buttons_.push_back(b);
    track->addWidget(b);
  }
}

void Segments::choose(int index) { Q_EMIT chosen(index); }

void Segments::set_selected(int index) {
  if (index == selected_) return;
  selected_ = index;
  for (std::size_t j = 0; j < buttons_.size(); ++j) {
    const bool on = static_cast<int>(j) == index;
    PortalStyles::apply(buttons_[j], on ? "SegmentOn" : "SegmentOff");
    buttons_[j]->setProperty("selected", on);
  }
}

bool Segments::is_enabled_tree() const { return !buttons_.empty() && buttons_[0]->isEnabled(); }

void Segments::set_enabled(bool enabled) {
  for (auto* b : buttons_) b->setEnabled(enabled);
  opacity_ = enabled ? 1.0 : 0.5;
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
  }
  effect->setOpacity(opacity_);
}

bool Segments::on_key(int key) {
  if ((key != Qt::Key_Left && key != Qt::Key_Right) || !is_enabled_tree()) return false;
  int current = -1;
  for (std::size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i]->hasFocus()) {
      current = static_cast<int>(i);
      break;
    }
  if (current < 0) current = selected_ >= 1 ? selected_ : 0;
  const int last = static_cast<int>(buttons_.size()) - 1;
  const int target = std::clamp(current + (key == Qt::Key_Left ? -1 : 1), 0, last);
  if (target == current) return true;
  buttons_[static_cast<std::size_t>(target)]->setFocus(Qt::TabFocusReason);
  choose(target);
  return true;
}

bool Segments::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && on_key(static_cast<QKeyEvent*>(event)->key()))
    return true;
  return QWidget::eventFilter(watched, event);
}

// ---- Swatch

Swatch::Swatch(int width, int height, QWidget* parent) : QWidget(parent), radius_(height / 2.0) {
  setFixedSize(width, height);
  // The palette's name says what it shows.
  AccessibilityView::set_raw(this);
  setFocusPolicy(Qt::NoFocus);
}

void Swatch::set(const std::vector<kit::Colour>& colours) {
  if (kit::PortalPicker::same_colors(colours, last_)) return;
  last_ = colours;
  shown_.assign(colours.begin(), colours.begin() + std::min<std::size_t>(colours.size(), 6));
  update();
}

QColor Swatch::rgb(const kit::Colour& c) {
  const auto at = [&](std::size_t i) { return i < c.size() ? c[i] : 0; };
  return QColor(at(0), at(1), at(2), 255);
}

QString Swatch::hex(const kit::Colour& c) {
  QString s = "#";
  for (std::size_t i = 0; i < std::min<std::size_t>(c.size(), 3); ++i)
    s += QString("%1").arg(c[i], 2, 16, QChar('0')).toUpper();
  return s;
}

void Swatch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath pill;
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  pill.addRoundedRect(r, radius_, radius_);
  p.setClipPath(pill);
  const int n = static_cast<int>(shown_.size());
  for (int i = 0; i < n; ++i) {
    const double x0 = r.left() + r.width() * i / n, x1 = r.left() + r.width() * (i + 1) / n;
    p.fillRect(QRectF(x0, r.top(), x1 - x0 + 0.5, r.height()),
               rgb(shown_[static_cast<std::size_t>(i)]));
  }
  p.setClipping(false);
  p.setPen(QPen(QColor(0, 0, 0, 36), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(pill);
}

// ---- ElidedLabel

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  p.drawText(contentsRect(), static_cast<int>(alignment() | Qt::AlignVCenter), shown_text());
}

// ---- AccessibilityView

namespace {

constexpr const char* raw_property = "quillmereAccessibilityRaw";

class RawAccessible : public QAccessibleWidget {
 public:
  explicit RawAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::NoRole) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    return s;
  }
  QString text(QAccessible::Text) const override { return {}; }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
};

QAccessibleInterface* raw_factory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (w && w->property(raw_property).toBool()) return new RawAccessible(w);
  return nullptr;
}

}  // namespace

void AccessibilityView::set_raw(QWidget* widget) {
  static const bool installed = [] {
    QAccessible::installFactory(raw_factory);
    return true;
  }();
  (void)installed;
  widget->setProperty(raw_property, true);
}

bool AccessibilityView::is_raw(QWidget* widget) { return widget->property(raw_property).toBool(); }

// ---- RoundClip

namespace {

class RoundMask : public QObject {
 public:
  RoundMask(QWidget* widget, float radius) : QObject(widget), radius_(radius) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      auto* w = static_cast<QWidget*>(watched);
      QPainterPath round;
      round.addRoundedRect(QRectF(w->rect()), radius_, radius_);
      w->setMask(QRegion(round.toFillPolygon().toPolygon()));
    }
    return false;
  }

 private:
  float radius_;
};

}  // namespace

void RoundClip::apply(QWidget* widget, float radius) { new RoundMask(widget, radius); }

// ---- Flyout

Flyout::Flyout(QWidget* parent, const QString& style_key) : QFrame(parent, Qt::Popup) {
  setObjectName("flyout");
  setAttribute(Qt::WA_StyledBackground);
  setProperty("flyout", true);
  set_look(this, style_key);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(1, 1, 1, 1);
}

void Flyout::set_content(QWidget* content) {
  if (content_ == content) return;
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  if (content_) layout()->addWidget(content_);
}

void Flyout::show_at(QWidget* anchor, Placement placement) {
  adjustSize();
  const QSize size = sizeHint().expandedTo(minimumSizeHint());
  QPoint at;
  switch (placement) {
    case Placement::BottomEdgeAlignedLeft:
      at = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
      break;
    case Placement::BottomEdgeAlignedRight:
      at = anchor->mapToGlobal(QPoint(anchor->width() - size.width(), anchor->height() + 4));
      break;
    case Placement::TopEdgeAlignedLeft:
      at = anchor->mapToGlobal(QPoint(0, -size.height() - 4));
      break;
  }
  resize(size);
  move(at);
  show();
}

void Flyout::show_in_window(QWidget* window, QPoint top_left) {
  adjustSize();
  move(window->mapToGlobal(top_left));
  show();
}

void Flyout::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  Q_EMIT closed();
}

}  // namespace quillmere::configurator
