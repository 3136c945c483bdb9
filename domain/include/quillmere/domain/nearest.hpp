#pragma once
// Where a Hop leads: a Screen edge split into segments by the nearest Screen beyond it, and the
// target of one point beyond a Screen.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/domain/layout.hpp"

namespace quillmere::domain {

struct HopSegmentTarget {
  std::string target_id;
  double target_start = 0.0;  // the target's span on the edge axis
  double target_end = 0.0;
  bool operator==(const HopSegmentTarget&) const = default;
};

// One piece [start, end] of one side of the active Screen and where a Hop through it goes.
struct HopSegment {
  Edge side = Edge::Right;
  double start = 0.0;
  double end = 0.0;
  std::optional<HopSegmentTarget> target;
  double gap = 0.0;  // the target's gap, 0 without a target
  bool operator==(const HopSegment&) const = default;
};

// The resolved target of one crossing.
struct HopTarget {
  std::string screen_id;
  std::string node_id;
  Point entry;  // the crossing point clamped into the target's rectangle
  bool operator==(const HopTarget&) const = default;
};

enum class NearestError : std::uint8_t { ActiveScreenNotFound = 0, NoHopTarget = 1 };
std::string_view text(NearestError error);

namespace nearest {

// Span [start, end] of a Screen on the edge axis of `side` (y for Right/Left, x for Bottom/Top).
struct Span {
  double start = 0.0;
  double end = 0.0;
};
Span span(const Screen& screen, Edge side);
// Distance from the active Screen's edge to the candidate's facing edge.
double gap(const Screen& active, const Screen& candidate, Edge side);

// Candidates that face the side of `active`, in candidate order.
std::vector<const Screen*> facing_screens(std::span<const Screen* const> candidates,
                                          const Screen& active, Edge side);
// Positions on the edge axis where the nearest facing Screen can change (duplicates kept).
std::vector<double> edge_breakpoints(std::span<const Screen* const> facing, const Screen& active,
                                     Edge side);
// The nearest facing Screen at a position on the edge axis; ties to the smaller id.
const Screen* nearest_screen(std::span<const Screen* const> facing, const Screen& active, Edge side,
                             double position);
// The segments of one side, covering its span without gaps; neighbours differ in target.
std::vector<HopSegment> segment_edge_by_nearest(Edge side, const Screen& active,
                                                std::span<const Screen* const> candidates);

// The segments of Right, Left, Bottom and Top of the active Screen; empty when the Screen is
// unknown or its Node is excluded.
std::vector<HopSegment> hop_targets(const Topology& topology, std::string_view active_id,
                                    const std::set<std::string>& excluded);

// The target of a point beyond the active Screen, among the Screens of the accepting Nodes.
[[nodiscard]] std::expected<HopTarget, NearestError> hop_target_for_point(
    const Topology& topology, std::string_view active_id, Point point,
    std::span<const std::string> accepting);

}  // namespace nearest
}  // namespace quillmere::domain
