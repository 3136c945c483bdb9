// The Layout canvas geometry: the view transform, snapping, drag clamping and resizing.

#include "quillmere/configurator_kit/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillmere::configurator_kit {

namespace {

bool same_float(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

Bounds Bounds::of(const Screen& s) { return {s.x, s.y, s.x + s.width, s.y + s.height}; }

Bounds Bounds::offset(const Bounds& b, double dx, double dy) {
  return {b.left + dx, b.top + dy, b.right + dx, b.bottom + dy};
}

Bounds Bounds::union_of(const Bounds& a, const Bounds& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

std::optional<Bounds> Bounds::enclosing(std::span<const Bounds> all) {
  if (all.empty()) return std::nullopt;
  Bounds r = all.front();
  for (const auto& b : all.subspan(1)) r = union_of(r, b);
  return r;
}

bool operator==(const Bounds& a, const Bounds& b) {
  return same_float(a.left, b.left) && same_float(a.top, b.top) && same_float(a.right, b.right) &&
         same_float(a.bottom, b.bottom);
}

Viewport Viewport::fitting(const std::optional<Bounds>& rect, double w, double h, double margin) {
  if (rect && rect->width() > 0 && rect->height() > 0 && w > 0 && h > 0) {
    double aw = std::max(1.0, w - 2 * margin);
    double ah = std::max(1.0, h - 2 * margin);
    double s = std::min({aw / rect->width(), ah / rect->height(), 2.0});
    return {s, (w - rect->width() * s) / 2 - rect->left * s,
            (h - rect->height() * s) / 2 - rect->top * s, s};
  }
  return {1, w / 2, h / 2, 1};
}

Viewport Viewport::zoomed(const Viewport& v, double factor, double px, double py) {
  double z = std::clamp(factor * v.zoom(), 0.2, 4.0);
  double scale = z * v.fit_scale;
  double ratio = scale / v.scale;
  return {scale, px - (px - v.offset_x) * ratio, py - (py - v.offset_y) * ratio, v.fit_scale};
}

Bounds Viewport::to_view(const Viewport& v, const Bounds& b) {
  return {v.scale * b.left + v.offset_x, v.scale * b.top + v.offset_y,
          v.scale * b.right + v.offset_x, v.scale * b.bottom + v.offset_y};
}

domain::Point Viewport::to_topology(const Viewport& v, double x, double y) {
  return {(x - v.offset_x) / v.scale, (y - v.offset_y) / v.scale};
}

Bounds Viewport::visible_rect(const Viewport& v, double w, double h) {
  domain::Point t = to_topology(v, 0, 0);
  return {t.x, t.y, t.x + w / v.scale, t.y + h / v.scale};
}

// ---- snapping and clamping

std::optional<double> EdgeSnap::nearest(std::span<const Interval> moving,
                                        std::span<const Interval> others, double threshold) {
  std::optional<double> best;
  double smallest = std::numeric_limits<double>::infinity();
  for (const auto& [c, d] : others) {
    for (const auto& [e, f] : moving) {
      for (double g : {d - e, c - f, c - e, d - f}) {
        double m = std::abs(g);
        if (m <= threshold && m < smallest) {
          best = g;
          smallest = m;
        }
      }
    }
  }
  return best;
}

namespace {

std::vector<EdgeSnap::Interval> x_intervals(std::span<const Bounds> all) {
  std::vector<EdgeSnap::Interval> out;
  out.reserve(all.size());
  for (const auto& b : all) out.emplace_back(b.left, b.right);
  return out;
}

std::vector<EdgeSnap::Interval> y_intervals(std::span<const Bounds> all) {
  std::vector<EdgeSnap::Interval> out;
  out.reserve(all.size());
  for (const auto& b : all) out.emplace_back(b.top, b.bottom);
  return out;
}

}  // namespace

domain::Point EdgeSnap::offset(std::span<const Bounds> moving, std::span<const Bounds> others,
                               double threshold) {
  auto x = nearest(x_intervals(moving), x_intervals(others), threshold);
  auto y = nearest(y_intervals(moving), y_intervals(others), threshold);
  return {x.value_or(0), y.value_or(0)};
}

std::pair<std::optional<double>, std::optional<double>> EdgeSnap::edge_offsets(
    double x_edge, double y_edge, std::span<const Bounds> others, double threshold) {
  Interval xe{x_edge, x_edge};
  Interval ye{y_edge, y_edge};
  return {nearest(std::span(&xe, 1), x_intervals(others), threshold),
          nearest(std::span(&ye, 1), y_intervals(others), threshold)};
}

domain::Point DragClamp::correction(const Bounds& m, const Bounds& a, double margin) {
  if (!(m.width() > 0) || !(m.height() > 0) || !(a.width() > 0) || !(a.height() > 0)) return {};
  return {axis(m.left, m.right, a.left, a.right, margin),
          axis(m.top, m.bottom, a.top, a.bottom, margin)};
}

double DragClamp::axis(double m0, double m1, double a0, double a1, double margin) {
  double o = std::min({std::max(margin, 0.0), m1 - m0, a1 - a0});
  if (!(o > 0)) return 0;
  if (m1 < a0 + o) return a0 + o - m1;
  if (m0 > a1 - o) return a1 - o - m0;
  return 0;
}

// ---- size and resizing

ResizeCorner ResizeCorners::opposite(ResizeCorner c) {
  switch (c) {
    case ResizeCorner::TopLeft:
      return ResizeCorner::BottomRight;
    case ResizeCorner::TopRight:
      return ResizeCorner::BottomLeft;
    case ResizeCorner::BottomLeft:
      return ResizeCorner::TopRight;
    case ResizeCorner::BottomRight:
      return ResizeCorner::TopLeft;
  }
  return ResizeCorner::TopLeft;
}

namespace {

bool right_side(ResizeCorner c) {
  return c == ResizeCorner::TopRight || c == ResizeCorner::BottomRight;
}
bool bottom_side(ResizeCorner c) {
  return c == ResizeCorner::BottomLeft || c == ResizeCorner::BottomRight;
}

}  // namespace

domain::Point ResizeCorners::point_of(ResizeCorner c, const Bounds& b) {
  return {right_side(c) ? b.right : b.left, bottom_side(c) ? b.bottom : b.top};
}

SizeMm ScreenResizing::size(double inches, double aspect) {
  double d = std::clamp(inches, min_inches, max_inches) * mm_per_inch;
  double h = std::hypot(aspect, 1.0);
  return {aspect * d / h, d / h};
}

Bounds ScreenResizing::rect_at(domain::Point anchor, ResizeCorner corner, SizeMm size) {
  double left = right_side(corner) ? anchor.x : anchor.x - size.width;
  double top = bottom_side(corner) ? anchor.y : anchor.y - size.height;
  return {left, top, left + size.width, top + size.height};
}

Bounds ScreenResizing::rect(const Bounds& start, ResizeCorner corner, domain::Point pointer,
                            double a, std::span<const Bounds> others, double threshold) {
  domain::Point anchor = ResizeCorners::point_of(ResizeCorners::opposite(corner), start);
  double sx = right_side(corner) ? 1 : -1;
  double sy = bottom_side(corner) ? 1 : -1;
  double dx = std::max(0.0, (pointer.x - anchor.x) * sx);
  double dy = std::max(0.0, (pointer.y - anchor.y) * sy);
  double hyp = std::hypot(a, 1.0);
  double d = (dx * a + dy) / hyp / mm_per_inch;
  Bounds r = rect_at(anchor, corner, size(d, a));

  auto [ox, oy] = EdgeSnap::edge_offsets(sx > 0 ? r.right : r.left, sy > 0 ? r.bottom : r.top,
                                         others, threshold);
  std::optional<double> ex;
  std::optional<double> ey;
  if (ox) {
    double w = r.width() + sx * *ox;
    if (w > 0) ex = w * hyp / a;
  }
  if (oy) {
    double h = r.height() + sy * *oy;
    if (h > 0) ey = h * hyp;
  }
  if (ex && ey) {
    d = (std::abs(*ox) <= std::abs(*oy) ? *ex : *ey) / mm_per_inch;
  } else if (ex) {
    d = *ex / mm_per_inch;
  } else if (ey) {
    d = *ey / mm_per_inch;
  }
  return rect_at(anchor, corner, size(d, a));
}

ArrangementResize ArrangementResize::dragged(domain::Point pointer, std::span<const Bounds> others,
                                             double threshold) const {
  ArrangementResize r = *this;
  r.rect = ScreenResizing::rect(start, corner, pointer, aspect, others, threshold);
  return r;
}

bool operator==(const ArrangementResize& a, const ArrangementResize& b) {
  return a.corner == b.corner && a.start == b.start && same_float(a.aspect, b.aspect) &&
         a.rect == b.rect;
}

double ScreenSizeExtensions::diagonal_inches(const Screen& s) {
  return std::hypot(s.width, s.height) / ScreenResizing::mm_per_inch;
}

std::optional<double> ScreenSizeExtensions::pixel_aspect(const Screen& s) {
  if (!s.system || !s.system->bounds) return std::nullopt;
  const auto& b = *s.system->bounds;
  if (!(b.width > 0) || !(b.height > 0)) return std::nullopt;
  return b.width / b.height;
}

std::string ScreenSizeExtensions::diagonal_text(double inches, std::string_view decimal_point) {
  // Rounded half away from zero to one decimal, as the "0.#" pattern does.
  double tenths = std::round(inches * 10);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", tenths / 10);
  std::string text = buffer;
  if (text.ends_with(".0")) {
    text.resize(text.size() - 2);
  } else if (auto dot = text.find('.'); dot != std::string::npos) {
    text.replace(dot, 1, decimal_point);
  }
  if (text == "-0") text = "0";
  return text + "\u2033";
}

std::string ScreenSizeExtensions::size_summary(const Screen& s, std::string_view resolution,
                                               std::string_view decimal_point) {
  if (s.size_source == SizeSource::Assumed) return std::string(resolution);
  return diagonal_text(diagonal_inches(s), decimal_point) + " \u00b7 " + std::string(resolution);
}

std::optional<SizeMm> ScreenSizeExtensions::size_for(const Screen& s, double inches) {
  auto a = pixel_aspect(s);
  if (!a || !std::isfinite(inches)) return std::nullopt;
  return ScreenResizing::size(inches, *a);
}

Screen ScreenSizeExtensions::resized(const Screen& s, const Bounds& r) {
  Screen out = s;
  out.x = r.left;
  out.y = r.top;
  out.width = r.width();
  out.height = r.height();
  out.manual_size = SizeMm{r.width(), r.height()};
  out.size_source = SizeSource::Manual;
  return out;
}

}  // namespace quillmere::configurator_kit
