#pragma once
// Which edge of a Screen faces another Screen, and that edge's axes: shared by the crossing
// decision and the layer building so that both sides of a crossing agree on it.

#include <cstdint>
#include <optional>

#include "quillmere/domain/layout.hpp"

namespace quillmere::portals::edges {

// The edge of S facing T: 0 T lies to the left, 1 to the right, 2 above, 3 below (the first that
// holds). Edges 0 and 1 have x as their normal axis, 2 and 3 y.
struct FacingEdge {
  std::uint8_t code = 0;

  bool normal_is_x() const { return code < 2; }
  // The direction of motion toward the other Screen on the normal axis.
  double sign() const { return code % 2 == 0 ? -1.0 : 1.0; }
  double normal(double x, double y) const { return normal_is_x() ? x : y; }
  double lateral(double x, double y) const { return normal_is_x() ? y : x; }
  double normal(const domain::Point& p) const { return normal(p.x, p.y); }
  double lateral(const domain::Point& p) const { return lateral(p.x, p.y); }
  // The edge's position on S's normal axis.
  double position(const domain::Screen& s) const {
    switch (code) {
      case 0:
        return s.x;
      case 1:
        return s.x + s.width;
      case 2:
        return s.y;
      default:
        return s.y + s.height;
    }
  }
  // S's extent along the edge.
  double lateral_start(const domain::Screen& s) const { return normal_is_x() ? s.y : s.x; }
  double lateral_length(const domain::Screen& s) const {
    return normal_is_x() ? s.height : s.width;
  }
  // The side of the Screen the pointer leaves through.
  domain::Edge side() const {
    switch (code) {
      case 0:
        return domain::Edge::Left;
      case 1:
        return domain::Edge::Right;
      case 2:
        return domain::Edge::Top;
      default:
        return domain::Edge::Bottom;
    }
  }
};

inline std::optional<FacingEdge> facing(const domain::Screen& s, const domain::Screen& t) {
  if (s.x >= t.x + t.width) return FacingEdge{0};
  if (t.x >= s.x + s.width) return FacingEdge{1};
  if (s.y >= t.y + t.height) return FacingEdge{2};
  if (t.y >= s.y + s.height) return FacingEdge{3};
  return std::nullopt;
}

}  // namespace quillmere::portals::edges
