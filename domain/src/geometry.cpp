#include <cmath>
#include <numbers>

#include "geometry_internal.hpp"
#include "quillmere/domain/layout.hpp"

namespace quillmere::domain {

using geometry_detail::clamp_to;

namespace {

constexpr double exit_margin_mm = 1.0;
constexpr double max_approach_angle = 1.0471975511965979;  // 60 degrees

bool usable_extent(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

bool Screen::well_formed() const {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) &&
         width >= 0.0 && height >= 0.0;
}

bool Screen::has_valid_bounds() const {
  const double right = x + width;
  const double bottom = y + height;
  // Written so that NaN fails every test.
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(right) && std::isfinite(bottom) &&
         x < right && y < bottom;
}

Point Screen::display_band() const {
  Point band{1.0, 1.0};
  if (system) {
    // A display without a usable extent has no pixel size; 1 mm stands in rather than a
    // division by zero.
    if (usable_extent(system->bounds.width)) band.x = width / system->bounds.width;
    if (usable_extent(system->bounds.height)) band.y = height / system->bounds.height;
  }
  return band;
}

Point Screen::relative_position(double px, double py) const {
  return Point{clamp_to((px - x) / width, 0.0, 1.0), clamp_to((py - y) / height, 0.0, 1.0)};
}

Point Screen::clamp_point(double px, double py) const {
  if (!well_formed()) return Point{px, py};
  return Point{clamp_to(px, x, x + width), clamp_to(py, y, y + height)};
}

EdgeStep Screen::edge_step(Point point, Point velocity) const {
  return edge_step_min_speed(point, velocity, 0.0);
}

EdgeStep Screen::edge_step_min_speed(Point point, Point velocity, double min_speed) const {
  const double m = std::isfinite(min_speed) && min_speed > 0.0 ? min_speed : 0.0;
  const Point band = display_band();
  const double left = x;
  const double right = x + width;
  const double top = y;
  const double bottom = y + height;
  const double px = point.x;
  const double py = point.y;
  const double vx = velocity.x;
  const double vy = velocity.y;

  double new_x = px;
  bool horizontal_exit = false;
  if (vx > 0.0 && vx >= m && px >= right - band.x) {
    new_x = right + exit_margin_mm;
    horizontal_exit = true;
  } else if (vx < 0.0 && -vx >= m && px <= left + band.x) {
    new_x = left - exit_margin_mm;
    horizontal_exit = true;
  }

  if (vy > 0.0 && vy >= m && py >= bottom - band.y) {
    return EdgeStep{EdgeStep::Kind::Leaves, Point{new_x, bottom + exit_margin_mm}};
  }
  if (py <= top + band.y) {
    if (vy < 0.0 && -vy >= m)
      return EdgeStep{EdgeStep::Kind::Leaves, Point{new_x, top - exit_margin_mm}};
    if (horizontal_exit) return EdgeStep{EdgeStep::Kind::Leaves, Point{new_x, py}};
    return EdgeStep{EdgeStep::Kind::AtEdge, {}};
  }
  if (horizontal_exit) return EdgeStep{EdgeStep::Kind::Leaves, Point{new_x, py}};
  if (px <= left + band.x || py >= bottom - band.y || px >= right - band.x) {
    return EdgeStep{EdgeStep::Kind::AtEdge, {}};
  }
  return EdgeStep{EdgeStep::Kind::Inside, {}};
}

std::optional<Edge> Screen::exit_side(double px, double py) const {
  const double excess[4] = {
      (px - (x + width)) / width,
      (x - px) / width,
      (py - (y + height)) / height,
      (y - py) / height,
  };
  std::optional<Edge> side;
  double best = 0.0;
  for (Edge edge : all_edges) {
    const double e = excess[static_cast<int>(edge)];
    if (!(e >= 0.0)) continue;
    if (!side || e > best) {
      side = edge;
      best = e;
    }
  }
  return side;
}

std::optional<double> Screen::approach_angle(Edge side, double px, double py) const {
  if (!well_formed() || !std::isfinite(px) || !std::isfinite(py)) return std::nullopt;
  const Point c = clamp_point(px, py);
  double approach = 0.0;
  double lateral = 0.0;
  if (is_vertical(side)) {
    if (y <= py && py <= y + height) return std::nullopt;
    approach = side == Edge::Right ? c.x - px : px - c.x;
    lateral = c.y - py;
  } else {
    if (x <= px && px <= x + width) return std::nullopt;
    approach = side == Edge::Bottom ? c.y - py : py - c.y;
    lateral = c.x - px;
  }
  const double angle = std::atan2(lateral, approach > 0.0 ? approach : 0.0);
  return clamp_to(angle, -max_approach_angle, max_approach_angle);
}

Point Screen::slide_entry_point(const Screen& source, const Screen& target, Point beyond,
                                Point entry, double distance, bool reference_pixels) {
  const std::optional<Edge> side = source.exit_side(beyond.x, beyond.y);
  if (!side) return entry;
  const bool vertical = is_vertical(*side);

  double ratio = 1.0;
  if (reference_pixels) {
    distance *= mm_per_reference_pixel;
  } else if (target.system) {
    const double size = vertical ? target.height : target.width;
    const double pixels = vertical ? target.system->bounds.height : target.system->bounds.width;
    if (usable_extent(size) && usable_extent(pixels)) ratio = pixels / size;
  }
  const double shift = distance * 0.5 / ratio;

  const double along = vertical ? beyond.y : beyond.x;
  const double start = vertical ? target.y : target.x;
  const double extent = vertical ? target.height : target.width;
  if (start <= along && along <= start + extent) return entry;

  // A NaN or negative shift (or extent) slides nothing.
  const double half = extent / 2.0;
  double offset = shift > 0.0 ? shift : 0.0;
  if (offset > half) offset = half > 0.0 ? half : 0.0;
  if (!(along < start)) offset = -offset;
  if (vertical) {
    entry.y += offset;
  } else {
    entry.x += offset;
  }
  return entry;
}

std::optional<MappedMotion> Screen::point_from_display(double px, double py, double dx, double dy,
                                                       const DesktopRect& r, bool linear) const {
  if (!(r.width > 0.0) || !(r.height > 0.0) || !geometry_detail::finite_rect(r))
    return std::nullopt;
  if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(dx) || !std::isfinite(dy)) {
    return std::nullopt;
  }
  const Point delta_mm{dx / r.width * width, dy / r.height * height};
  Point l{px - r.x, py - r.y};
  if (linear) {
    return MappedMotion{Point{x + l.x / r.width * width, y + l.y / r.height * height}, delta_mm};
  }
  if (!system && (l.x < 0.0 || l.y < 0.0 || l.x > r.width || l.y > r.height)) return std::nullopt;

  l = geometry_detail::rewind_onto(l, Point{dx, dy}, r.width, r.height);
  l.x = clamp_to(l.x, 0.0, r.width);
  l.y = clamp_to(l.y, 0.0, r.height);

  auto snap = [](double local, double d, double size, double origin, double extent) {
    if (d < 0.0 && local <= 1.0) return origin;
    if (d > 0.0 && local >= size - 1.0) return origin + extent;
    return origin + extent * local / size;
  };
  return MappedMotion{Point{snap(l.x, dx, r.width, x, width), snap(l.y, dy, r.height, y, height)},
                      delta_mm};
}

Point Screen::display_point(double px, double py, const DesktopRect& fallback) const {
  const DesktopRect& r = system ? system->bounds : fallback;
  const Point rel = relative_position(px, py);
  auto axis = [](double origin, double size, double fraction) {
    // NaN fractions and sizes land on the origin, so the pixel stays inside the rectangle.
    const double hi = size - 1.0 > 0.0 ? size - 1.0 : 0.0;
    double v = fraction * size;
    if (!(v > 0.0)) v = 0.0;
    if (v > hi) v = hi;
    return origin + v;
  };
  return Point{axis(r.x, r.width, rel.x), axis(r.y, r.height, rel.y)};
}

}  // namespace quillmere::domain
