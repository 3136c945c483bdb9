#include "icons.hpp"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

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
    const double s = size;
    switch (code) {
      case glyph::lock_closed:
      case glyph::lock_open:
        draw_lock(p, s, code == glyph::lock_open);
        break;
      case glyph::navigation:
        for (double y : {0.3, 0.5, 0.7})
          p.drawLine(QPointF(s * 0.18, s * y), QPointF(s * 0.82, s * y));
        break;
      case glyph::minimise:
        p.drawLine(QPointF(s * 0.25, s * 0.5), QPointF(s * 0.75, s * 0.5));
        break;
      case glyph::maximise:
        p.drawRect(QRectF(s * 0.25, s * 0.25, s * 0.5, s * 0.5));
        break;
      case glyph::restore:
        p.drawRect(QRectF(s * 0.25, s * 0.35, s * 0.4, s * 0.4));
        p.drawPolyline(QPolygonF({QPointF(s * 0.35, s * 0.35), QPointF(s * 0.35, s * 0.25),
                                  QPointF(s * 0.75, s * 0.25), QPointF(s * 0.75, s * 0.65),
                                  QPointF(s * 0.65, s * 0.65)}));
        break;
      case glyph::close:
        p.drawLine(QPointF(s * 0.27, s * 0.27), QPointF(s * 0.73, s * 0.73));
        p.drawLine(QPointF(s * 0.73, s * 0.27), QPointF(s * 0.27, s * 0.73));
        break;
      default:
        return QIcon();
    }
    p.end();
    icon.addPixmap(pixmap);
  }
  drawn.insert(key, icon);
  return icon;
}

}  // namespace quillmere::configurator
