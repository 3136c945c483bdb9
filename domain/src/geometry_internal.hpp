#pragma once
// Small numeric helpers shared by the geometry, the Hop targets and the pointer walk.

#include <bit>
#include <cmath>
#include <cstdint>

#include "quillmere/domain/layout.hpp"

namespace quillmere::domain::geometry_detail {

// Clamp that never has undefined behaviour: a NaN value stays NaN, and with hi < lo the value
// is only raised to lo.
constexpr double clamp_to(double value, double lo, double hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// Key that orders doubles by the IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
inline std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits & 0x8000000000000000ULL) != 0 ? ~bits : bits | 0x8000000000000000ULL;
}

inline bool finite_rect(const DesktopRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

// Moves a position that lies beyond a size x size rectangle (local coordinates) back along the
// delta to where it crossed the border; on each axis only an overshoot in the direction of
// motion counts, and the larger of the two rewind times is used.
inline Point rewind_onto(Point local, Point delta, double width, double height) {
  auto overshoot_time = [](double l, double d, double size) {
    if ((l < 0.0 && d < 0.0) || (d > 0.0 && l >= size)) {
      const double t = (l - clamp_to(l, 0.0, size)) / d;
      return t > 0.0 ? t : 0.0;
    }
    return 0.0;
  };
  const double tx = overshoot_time(local.x, delta.x, width);
  const double ty = overshoot_time(local.y, delta.y, height);
  double t = tx;
  if (std::isnan(t) || ty > t) t = ty;
  if (std::isnan(t) || t == 0.0) return local;
  return Point{local.x - delta.x * t, local.y - delta.y * t};
}

}  // namespace quillmere::domain::geometry_detail
