#pragma once
// Keeps the system's display arrangement (pixels) and this Node's Screens on the Layout canvas
// (millimetres) consistent: reported displays are merged into the Topology, and a drag on the
// canvas becomes a request to move a display beside another one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/domain/layout.hpp"

namespace quillmere::domain::arrangement {

// The request to move a Screen on the canvas: its new top-left corner in mm.
struct ScreenMove {
  std::string screen;
  Point origin;
  bool operator==(const ScreenMove&) const = default;
};

// How one rectangle touches another: `side` is the edge of the first at which the second lies;
// `offset` is the first's position minus the second's along that edge.
struct EdgeContact {
  double gap = 0.0;
  double offset = 0.0;
  Edge side = Edge::Right;
  bool operator==(const EdgeContact&) const = default;
};

// The move handed to the system: `screen` placed at `side` against `anchor` with `offset`
// (desktop pixels); `layout` keeps the gap and offset asked for on the canvas.
struct ScreenPlacement {
  std::string screen;
  std::string anchor;
  Edge side = Edge::Right;
  double offset = 0.0;
  EdgeContact layout;
  bool operator==(const ScreenPlacement&) const = default;
};

enum class ArrangementError : std::uint8_t {
  MissingBounds,
  InvalidArrangement,
  BoundsOverlap,
  NoSinglePrimary,
  InvalidPlacement,
  NoLongerActive,
  NoNeighbour,
  ScreenIdTaken,
};
std::string_view text(ArrangementError error);

// The contact rule on two rectangles, without a threshold (any gap of 0 or more).
std::optional<EdgeContact> contact(const DesktopRect& a, const DesktopRect& b);
// The contact of two Screens' canvas rectangles.
std::optional<EdgeContact> canvas_side(const Screen& a, const Screen& b);
// The contact of two Screens' system bounds, when their gap is at most 0.01 pixel.
std::optional<EdgeContact> touching_side(const Screen& a, const Screen& b);

[[nodiscard]] std::expected<void, ArrangementError> validate_system_displays(
    std::string_view node_id, const std::vector<Screen>& displays);

[[nodiscard]] std::expected<ScreenPlacement, ArrangementError> place_screen(
    const std::vector<Screen>& screens, const ScreenMove& move);

// A notice for the user when the system did not arrange the displays as requested.
std::optional<std::string> apply_result(const ScreenPlacement& placement,
                                        const std::vector<Screen>& displays,
                                        const std::optional<std::string>& platform_failure);

// Makes the reported displays this Node's Screens (sizes and canvas positions) and records them
// among the saved Screens. On failure nothing changes.
[[nodiscard]] std::expected<void, ArrangementError> merge_reported_displays(
    Topology& topology, std::vector<Screen>& saved, std::string_view node_id,
    std::vector<Screen> displays, const std::optional<ScreenPlacement>& placement);

}  // namespace quillmere::domain::arrangement
