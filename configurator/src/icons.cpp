// The window's few icons drawn with QPainter, so that Linux needs no platform icon font.

#include "icons.hpp"

#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>

namespace quillmere::configurator {

namespace {

void draw_lock(QPainter& p, double s, bool open) {
  // The body below, the shackle above; the open shackle is lifted and swung to the right.
  const QRectF body(s * 0.22, s * 0.45, s * 0.56, s * 0.45);
  p.drawRoundedRect(body, s * 0.06, s * 0.06);
  QPainterPath shackle;
  const double left = s * 0.32;
  const double right = s * 0.68;
  const double top = s * 0.12;
  if (open) {
    shackle.moveTo(right + s * 0.14, s * 0.45);
    shackle.lineTo(right + s * 0.14, s * 0.30);
    shackle.arcTo(QRectF(left + s * 0.14, top - s * 0.02, right - left, s * 0.36), 0, 180);
    shackle.lineTo(left + s * 0.14, s * 0.32);
  } else {
    shackle.moveTo(right, s * 0.45);
    shackle.lineTo(right, s * 0.30);
    shackle.arcTo(QRectF(left, top, right - left, s * 0.36), 0, 180);
    shackle.lineTo(left, s * 0.45);
  }
  p.drawPath(shackle);
  p.drawPoint(QPointF(s * 0.5, s * 0.66));
}

// The lock and the window's own buttons; false for any other code.
bool draw_window_glyph(QPainter& p, char32_t code, double s) {
  switch (code) {
    case glyph::lock_closed:
    case glyph::lock_open:
      draw_lock(p, s, code == glyph::lock_open);
      return true;
    case glyph::navigation:
      for (double y : {0.3, 0.5, 0.7})
        p.drawLine(QPointF(s * 0.18, s * y), QPointF(s * 0.82, s * y));
      return true;
    case glyph::minimise:
      p.drawLine(QPointF(s * 0.25, s * 0.5), QPointF(s * 0.75, s * 0.5));
      return true;
    case glyph::maximise:
      p.drawRect(QRectF(s * 0.25, s * 0.25, s * 0.5, s * 0.5));
      return true;
    case glyph::restore:
      p.drawRect(QRectF(s * 0.25, s * 0.35, s * 0.4, s * 0.4));
      p.drawPolyline(QPolygonF({QPointF(s * 0.35, s * 0.35), QPointF(s * 0.35, s * 0.25),
                                QPointF(s * 0.75, s * 0.25), QPointF(s * 0.75, s * 0.65),
                                QPointF(s * 0.65, s * 0.65)}));
      return true;
    case glyph::close:
      p.drawLine(QPointF(s * 0.27, s * 0.27), QPointF(s * 0.73, s * 0.73));
      p.drawLine(QPointF(s * 0.73, s * 0.27), QPointF(s * 0.27, s * 0.73));
      return true;
    default:
      return false;
  }
}

// The navigation's page glyphs; false for any other code.
bool draw_page_glyph(QPainter& p, char32_t code, double s) {
  switch (code) {
    case glyph::people:
      // Two heads and their shoulders, the one behind smaller.
      p.drawEllipse(QPointF(s * 0.40, s * 0.34), s * 0.14, s * 0.14);
      p.drawArc(QRectF(s * 0.14, s * 0.56, s * 0.52, s * 0.44), 0, 180 * 16);
      p.drawEllipse(QPointF(s * 0.70, s * 0.30), s * 0.10, s * 0.10);
      p.drawArc(QRectF(s * 0.56, s * 0.48, s * 0.32, s * 0.34), 0, 150 * 16);
      return true;
    case glyph::monitor:
      p.drawRoundedRect(QRectF(s * 0.14, s * 0.20, s * 0.72, s * 0.46), s * 0.04, s * 0.04);
      p.drawLine(QPointF(s * 0.5, s * 0.66), QPointF(s * 0.5, s * 0.80));
      p.drawLine(QPointF(s * 0.32, s * 0.80), QPointF(s * 0.68, s * 0.80));
      return true;
    case glyph::colour:
      // A ring within a ring: a Portal's opening.
      p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.34, s * 0.34);
      p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.16, s * 0.16);
      return true;
    case glyph::settings: {
      p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.22, s * 0.22);
      p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.08, s * 0.08);
      for (int i = 0; i < 8; ++i) {
        const double a = i * 3.14159265358979 / 4;
        p.drawLine(QPointF(s * (0.5 + 0.22 * std::cos(a)), s * (0.5 + 0.22 * std::sin(a))),
                   QPointF(s * (0.5 + 0.36 * std::cos(a)), s * (0.5 + 0.36 * std::sin(a))));
      }
      return true;
    }
    case glyph::feedback: {
      // A speech bubble with its tail at the lower left.
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(s * 0.14, s * 0.18, s * 0.72, s * 0.48), s * 0.08, s * 0.08);
      p.drawPath(bubble);
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.30, s * 0.66), QPointF(s * 0.26, s * 0.84), QPointF(s * 0.46, s * 0.66)}));
      return true;
    }
    default:
      return false;
  }
}

// The glyphs of buttons that act; false for any other code.
bool draw_action_glyph(QPainter& p, char32_t code, double s) {
  switch (code) {
    case glyph::download:
      // An arrow down onto a tray.
      p.drawLine(QPointF(s * 0.5, s * 0.14), QPointF(s * 0.5, s * 0.64));
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.28, s * 0.42), QPointF(s * 0.5, s * 0.64), QPointF(s * 0.72, s * 0.42)}));
      p.drawLine(QPointF(s * 0.2, s * 0.84), QPointF(s * 0.8, s * 0.84));
      return true;
    case glyph::check:
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.2, s * 0.52), QPointF(s * 0.42, s * 0.74), QPointF(s * 0.82, s * 0.28)}));
      return true;
    case glyph::copy:
      // Two sheets, the front one lower right.
      p.drawRoundedRect(QRectF(s * 0.34, s * 0.30, s * 0.46, s * 0.54), s * 0.06, s * 0.06);
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.22, s * 0.68), QPointF(s * 0.22, s * 0.16), QPointF(s * 0.62, s * 0.16)}));
      return true;
    case glyph::cancel:
      p.drawLine(QPointF(s * 0.25, s * 0.25), QPointF(s * 0.75, s * 0.75));
      p.drawLine(QPointF(s * 0.75, s * 0.25), QPointF(s * 0.25, s * 0.75));
      return true;
    case glyph::keyboard:
      p.drawRoundedRect(QRectF(s * 0.1, s * 0.26, s * 0.8, s * 0.5), s * 0.06, s * 0.06);
      p.drawLine(QPointF(s * 0.3, s * 0.62), QPointF(s * 0.7, s * 0.62));
      for (double x : {0.26, 0.42, 0.58, 0.74}) p.drawPoint(QPointF(s * x, s * 0.42));
      return true;
    case glyph::this_pc:
      p.drawRoundedRect(QRectF(s * 0.12, s * 0.18, s * 0.76, s * 0.5), s * 0.04, s * 0.04);
      p.drawLine(QPointF(s * 0.3, s * 0.84), QPointF(s * 0.7, s * 0.84));
      return true;
    case glyph::pause:
      p.drawLine(QPointF(s * 0.36, s * 0.22), QPointF(s * 0.36, s * 0.78));
      p.drawLine(QPointF(s * 0.64, s * 0.22), QPointF(s * 0.64, s * 0.78));
      return true;
    case glyph::play:
      p.drawPolygon(QPolygonF(
          {QPointF(s * 0.3, s * 0.2), QPointF(s * 0.8, s * 0.5), QPointF(s * 0.3, s * 0.8)}));
      return true;
    default:
      return false;
  }
}

// The glyphs of notices by their weight; false for any other code.
bool draw_notice_glyph(QPainter& p, char32_t code, double s) {
  switch (code) {
    case glyph::warning:
      p.drawPolygon(QPolygonF(
          {QPointF(s * 0.5, s * 0.14), QPointF(s * 0.88, s * 0.84), QPointF(s * 0.12, s * 0.84)}));
      p.drawLine(QPointF(s * 0.5, s * 0.40), QPointF(s * 0.5, s * 0.60));
      p.drawPoint(QPointF(s * 0.5, s * 0.72));
      return true;
    case glyph::critical:
      p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.36, s * 0.36);
      p.drawLine(QPointF(s * 0.36, s * 0.36), QPointF(s * 0.64, s * 0.64));
      p.drawLine(QPointF(s * 0.64, s * 0.36), QPointF(s * 0.36, s * 0.64));
      return true;
    case glyph::info:
      p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.36, s * 0.36);
      p.drawLine(QPointF(s * 0.5, s * 0.46), QPointF(s * 0.5, s * 0.68));
      p.drawPoint(QPointF(s * 0.5, s * 0.33));
      return true;
    default:
      return false;
  }
}

// The glyph of that code drawn in a square of side s; false when the code has none.
bool draw_glyph(QPainter& p, char32_t code, double s) {
  return draw_window_glyph(p, code, s) || draw_page_glyph(p, code, s) ||
         draw_action_glyph(p, code, s) || draw_notice_glyph(p, code, s);
}

}  // namespace

QIcon glyph_icon(char32_t code, const QColor& colour, int size) {
  // Every refresh asks again for the same few icons: each is drawn once (UI thread only).
  static QHash<QString, QIcon> drawn;
  const QString key = QStringLiteral("%1/%2/%3").arg(uint(code)).arg(colour.rgba()).arg(size);
  if (auto found = drawn.constFind(key); found != drawn.constEnd()) return *found;
  QIcon icon;
  for (const double ratio : {1.0, 2.0}) {
    QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, size / 12.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    if (!draw_glyph(p, code, size)) return QIcon();
    p.end();
    icon.addPixmap(pixmap);
  }
  drawn.insert(key, icon);
  return icon;
}

QIcon application_icon() {
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QLinearGradient fill(0, 0, s, s);
    fill.setColorAt(0, QColor(0, 120, 212));
    fill.setColorAt(1, QColor(136, 23, 152));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, std::max(1.0, s / 12)));
    p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.30, s * 0.30);
    p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.13, s * 0.13);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace quillmere::configurator
