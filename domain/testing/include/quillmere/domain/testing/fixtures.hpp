#pragma once
// Small builders for Screens and Topologies used across the domain tests.

#include <limits>
#include <string>
#include <vector>

#include "quillmere/domain/layout.hpp"

namespace quillmere::domain::testing {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

inline domain::Screen make_screen(std::string id, std::string node, double x, double y, double w,
                                  double h) {
  domain::Screen s;
  s.id = std::move(id);
  s.node_id = std::move(node);
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  return s;
}

inline domain::Screen with_display(domain::Screen s, domain::DesktopRect bounds,
                                   bool primary = false) {
  s.system =
      domain::SystemDisplay{bounds, {domain::DisplayMember{s.id + "-m", "Monitor"}}, primary};
  auto pixels = [](double v) -> std::optional<std::uint32_t> {
    if (!(v >= 0.0 && v < 4294967296.0)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  s.pixel_width = pixels(bounds.width);
  s.pixel_height = pixels(bounds.height);
  return s;
}

inline domain::Topology make_topology(std::vector<domain::Screen> screens,
                                      std::uint64_t revision = 0) {
  return domain::Topology{revision, std::move(screens)};
}

}  // namespace quillmere::domain::testing
