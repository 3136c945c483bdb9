#pragma once
// Pointer motion of one capture on this PC's displays, walked across the Layout canvas: each
// movement is let stand, corrected, turned into a Hop between two of this Node's own Screens,
// or swallowed. Hops to other Nodes are not decided here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/mesh_settings.hpp"

namespace quillmere::domain {

// The Layout snapshot that a capture walks.
struct HopPlan {
  std::string local;  // this Node's id
  Topology topology;
  std::vector<std::string> accepting;  // Nodes whose Screens may receive a Hop
  double min_speed = 0.0;              // desktop pixels per second towards an edge
  double window_span = 0.0;            // entry points slide away from a corner by half of it
  bool physical_portal_size = false;   // window_span in reference pixels instead of target pixels
  bool operator==(const HopPlan&) const = default;
};
constexpr auto describe(base::record::Tag<HopPlan>) {
  return base::record::fields<HopPlan>(
      "HopPlan", base::record::required("local", &HopPlan::local),
      base::record::required("topology", &HopPlan::topology),
      base::record::required("accepting", &HopPlan::accepting),
      base::record::required("min_speed", &HopPlan::min_speed),
      base::record::required("window_span", &HopPlan::window_span),
      base::record::required("physical_portal_size", &HopPlan::physical_portal_size));
}

// What the capture does with pointer motion: System (the system moves it freely), Held (it stays
// on its display), Planned (it walks the Layout canvas of `plan`).
struct PointerMode {
  enum class Kind : std::uint8_t { System, Held, Planned };
  Kind kind = Kind::System;
  std::optional<HopPlan> plan;  // present for Planned

  static PointerMode system() { return PointerMode{}; }
  static PointerMode held() { return PointerMode{Kind::Held, std::nullopt}; }
  static PointerMode planned(HopPlan plan) { return PointerMode{Kind::Planned, std::move(plan)}; }
  bool operator==(const PointerMode&) const = default;
};
namespace detail {
inline const HopPlan empty_hop_plan{};
}
// System and Held carry nothing; Planned carries its plan (an absent plan reads as an empty one).
constexpr auto describe(base::record::Tag<PointerMode>) {
  return base::record::enumeration_by<PointerMode>(
      [](const PointerMode& m) { return static_cast<std::size_t>(m.kind); },
      base::record::unit("System", [](PointerMode& m) { m = PointerMode::system(); }),
      base::record::unit("Held", [](PointerMode& m) { m = PointerMode::held(); }),
      base::record::payload<HopPlan>(
          "Planned",
          [](PointerMode& m, HopPlan&& plan) { m = PointerMode::planned(std::move(plan)); },
          [](const PointerMode& m) -> const HopPlan& {
            return m.plan ? *m.plan : detail::empty_hop_plan;
          }));
}

// A Hop between two of this Node's Screens.
struct PlannedHop {
  std::string source;  // Screen id the pointer leaves
  std::string target;  // Screen id it enters
  Point exit;          // Layout mm, 1 mm beyond the edge that was left
  Point entry;         // Layout mm, inside the target
  Point cursor;        // desktop pixels on the target's display
  bool operator==(const PlannedHop&) const = default;
};
constexpr auto describe(base::record::Tag<PlannedHop>) {
  return base::record::fields<PlannedHop>("PlannedHop",
                                          base::record::required("source", &PlannedHop::source),
                                          base::record::required("target", &PlannedHop::target),
                                          base::record::required("exit", &PlannedHop::exit),
                                          base::record::required("entry", &PlannedHop::entry),
                                          base::record::required("cursor", &PlannedHop::cursor));
}

// Motion state of one capture; times are monotonic nanoseconds given by the caller.
struct MotionState {
  std::optional<std::uint64_t> hold_until;  // swallow every movement up to this time (owner sets)
  std::optional<std::uint64_t> last;        // time of the previous step
  PointerMode mode;
  bool hopped = false;  // set by a Hop; every step is swallowed until the owner clears it
};

struct MotionStep {
  enum class Kind : std::uint8_t { Pass, MoveTo, Hop, Suppressed };
  Kind kind = Kind::Pass;
  Point position;                 // MoveTo: where the pointer must be, desktop pixels
  std::optional<PlannedHop> hop;  // Hop
};

namespace pointer_motion {

// The per-step time base: elapsed seconds when above 0.5 ms, else 1/60 s; at most 0.05 s.
double step_seconds(std::optional<std::uint64_t> previous, std::uint64_t now);

MotionStep step(MotionState& state, std::uint64_t now, std::span<const DesktopRect> displays,
                Point position, Point delta, bool skip);
void set_layout(MotionState& state, PointerMode mode);
std::optional<PlannedHop> walk_layout(const HopPlan& plan, Point position, Point delta,
                                      Point velocity);
// The display a desktop point belongs to: the nearest, a containing one on equal distance,
// else the earlier.
std::optional<DesktopRect> display_at(std::span<const DesktopRect> displays, Point point);
std::optional<std::size_t> display_index(std::span<const DesktopRect> displays, Point point);
// A position that the system carried onto another display, pulled back onto the display the
// movement started on; none when no correction is needed.
std::optional<Point> keep_on_display(std::span<const DesktopRect> displays, Point position,
                                     Point delta);

}  // namespace pointer_motion
}  // namespace quillmere::domain
