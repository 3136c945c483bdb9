#include "quillmere/node/routing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quillmere/base/log.hpp"
#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/log_targets.hpp"

namespace quillmere::node::routing {

domain::Point layout_from_desktop(const domain::Screen& screen, double x, double y) {
  const domain::DesktopRect& b = screen.system->bounds;
  return domain::Point{screen.x + screen.width * (x - b.x) / b.width,
                       screen.y + screen.height * (y - b.y) / b.height};
}

std::expected<domain::Screen, std::string> own_screen(const domain::Topology& topology,
                                                      std::string_view node_id) {
  for (const domain::Screen& s : topology.screens)
    if (s.node_id == node_id) return s;
  return std::unexpected(std::string(texts::no_home_screen));
}

domain::Topology routable_topology(domain::Topology topology) {
  std::erase_if(topology.screens, [](const domain::Screen& s) {
    if (s.has_valid_bounds()) return false;
    base::log::warn(targets::input_source, texts::screen_left_out,
                    {base::log::field("screen", s.id), base::log::field("node", s.node_id)});
    return true;
  });
  return topology;
}

domain::Topology prepared_topology(const domain::Topology& topology, std::string_view node_id) {
  domain::Topology prepared = routable_topology(topology);
  prepared.ensure_node_screen(node_id);
  return prepared;
}

bool desktop_contains(const domain::DesktopRect& b, double x, double y) {
  return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
}

std::optional<NativeEdge> native_exit_edge(const domain::Screen& source,
                                           const domain::Screen& target, double x, double y) {
  if (!source.system || !target.system) return std::nullopt;
  const domain::Point f = source.relative_position(x, y);
  const domain::DesktopRect& from = source.system->bounds;
  const domain::DesktopRect& to = target.system->bounds;
  const double px = from.x + std::clamp(f.x, 0.0, 1.0) * from.width;
  const double py = from.y + std::clamp(f.y, 0.0, 1.0) * from.height;
  if (x <= source.x && desktop_contains(to, px - 0.01, py)) return NativeEdge::Left;
  if (x >= source.x + source.width && desktop_contains(to, px + 0.01, py)) return NativeEdge::Right;
  if (y <= source.y && desktop_contains(to, px, py - 0.01)) return NativeEdge::Top;
  if (y >= source.y + source.height && desktop_contains(to, px, py + 0.01))
    return NativeEdge::Bottom;
  return std::nullopt;
}

NativeCrossing native_crossing_state(const domain::Screen& source, const domain::Screen& target,
                                     double x, double y, std::optional<domain::Point> desktop) {
  if (!desktop || !native_exit_edge(source, target, x, y)) return NativeCrossing::Neither;
  if (desktop_contains(target.system->bounds, desktop->x, desktop->y))
    return NativeCrossing::OnTarget;
  if (desktop_contains(source.system->bounds, desktop->x, desktop->y))
    return NativeCrossing::OnSource;
  return NativeCrossing::Neither;
}

}  // namespace quillmere::node::routing
