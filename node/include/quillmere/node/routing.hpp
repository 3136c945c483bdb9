#pragma once
// The geometry of input routing: the Input source works in Layout millimetres, this Node's
// desktop in pixels of its system displays. Positions move between the two here, this Node's own
// Screen is found, and a crossing between two of its own Screens whose displays touch is
// recognised as one the operating system can make itself (a native crossing).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/domain/layout.hpp"

namespace quillmere::node::texts {
inline constexpr std::string_view screen_left_out = "left out a Screen with invalid bounds";
}

namespace quillmere::node::routing {

// Native exit edges, as NativeHop carries them (not the Edge values of the Layout).
enum class NativeEdge : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

// Where the desktop pointer is during a native crossing.
enum class NativeCrossing : std::uint8_t { Neither = 0, OnSource = 1, OnTarget = 2 };

// A desktop position (pixels) on the Layout canvas; `screen` must have a system display.
domain::Point layout_from_desktop(const domain::Screen& screen, double x, double y);

// The first Screen of this Node in Topology order, or "This Node has no Screen in the Topology".
[[nodiscard]] std::expected<domain::Screen, std::string> own_screen(
    const domain::Topology& topology, std::string_view node_id);

// The Topology without the Screens that break the bounds rule (`Screen::has_valid_bounds`), each
// left out with the warning "left out a Screen with invalid bounds" naming it: no Screen can be
// routed to without an extent, and one such Screen must not keep the Node from starting or from
// taking up the rest of a changed Topology.
domain::Topology routable_topology(domain::Topology topology);

// The routable Topology in which this Node has a Screen (its default one is added when it has
// none).
domain::Topology prepared_topology(const domain::Topology& topology, std::string_view node_id);

// Left and top edges inside, right and bottom edges outside.
bool desktop_contains(const domain::DesktopRect& bounds, double x, double y);

std::optional<NativeEdge> native_exit_edge(const domain::Screen& source,
                                           const domain::Screen& target, double x, double y);
NativeCrossing native_crossing_state(const domain::Screen& source, const domain::Screen& target,
                                     double x, double y, std::optional<domain::Point> desktop);

}  // namespace quillmere::node::routing
