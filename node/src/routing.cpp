#include "quillmere/node/routing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quillmere/node/hop_state.hpp"

namespace quillmere::node::routing {

Point layout_from_desktop(const Screen& screen, double x, double y) {
  const DesktopRect& b = screen.system->bounds;
  return Point{screen.x + screen.width * (x - b.x) / b.width,
               screen.y + screen.height * (y - b.y) / b.height};
}

std::expected<Screen, std::string> own_screen(const Topology& topology, std::string_view node_id) {
  for (const Screen& s : topology.screens)
    if (s.node_id == node_id) return s;
  return std::unexpected(std::string(texts::no_home_screen));
}

std::optional<std::string> first_invalid_bounds(const Topology& topology) {
  for (const Screen& s : topology.screens) {
    const double right = s.x + s.width;
    const double bottom = s.y + s.height;
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(right) ||
        !std::isfinite(bottom) || !(s.x < right) || !(s.y < bottom))
      return s.id;
  }
  return std::nullopt;
}

std::expected<Topology, std::string> prepared_topology(const Topology& topology,
                                                       std::string_view node_id) {
  if (auto bad = first_invalid_bounds(topology))
    return std::unexpected(fmt::format("Invalid bounds for screen {}", *bad));
  Topology prepared = topology;
  prepared.ensure_node_screen(node_id);
  return prepared;
}

bool desktop_contains(const DesktopRect& b, double x, double y) {
  return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
}

std::optional<NativeEdge> native_exit_edge(const Screen& source, const Screen& target, double x,
                                           double y) {
  if (!source.system || !target.system) return std::nullopt;
  const Point f = source.relative_position(x, y);
  const DesktopRect& from = source.system->bounds;
  const DesktopRect& to = target.system->bounds;
  const double px = from.x + std::clamp(f.x, 0.0, 1.0) * from.width;
  const double py = from.y + std::clamp(f.y, 0.0, 1.0) * from.height;
  if (x <= source.x && desktop_contains(to, px - 0.01, py)) return NativeEdge::Left;
  if (x >= source.x + source.width && desktop_contains(to, px + 0.01, py)) return NativeEdge::Right;
  if (y <= source.y && desktop_contains(to, px, py - 0.01)) return NativeEdge::Top;
  if (y >= source.y + source.height && desktop_contains(to, px, py + 0.01))
    return NativeEdge::Bottom;
  return std::nullopt;
}

NativeCrossing native_crossing_state(const Screen& source, const Screen& target, double x, double y,
                                     std::optional<Point> desktop) {
  if (!desktop || !native_exit_edge(source, target, x, y)) return NativeCrossing::Neither;
  if (desktop_contains(target.system->bounds, desktop->x, desktop->y))
    return NativeCrossing::OnTarget;
  if (desktop_contains(source.system->bounds, desktop->x, desktop->y))
    return NativeCrossing::OnSource;
  return NativeCrossing::Neither;
}

}  // namespace quillmere::node::routing
