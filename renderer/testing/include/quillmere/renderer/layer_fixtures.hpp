#pragma once
// A Portal layer as the renderer's tests start from: flash frame (1, 1), depth 50, span 120, on
// the left edge over [0, 1080] anchored at 540, tail on stage, flash not, no motion.

#include <optional>
#include <string>

#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::renderer::testing {

inline protocol::portal_messages::PortalLayer base_layer() {
  protocol::portal_messages::PortalLayer l;
  l.attempt = 1;
  l.portal = "spiral";
  l.edge = protocol::portal_messages::PortalEdge::Left;
  l.edge_range = {0, 1080};
  l.window.depth = 50;
  l.window.span = 120;
  l.window.fade_in = 200;
  l.window.hold = 300;
  l.window.fade_out = 500;
  l.flash_frame = {1, 1};
  l.view.anchor = 540;
  l.view.tail.stage = domain::Stage::Full;
  l.view.tail.intensity = 1;
  l.view.flash.stage = domain::Stage::None;
  return l;
}

// A Screen shown on the system display at (x, y) of w x h desktop pixels.
inline domain::Screen display_screen(double x, double y, double w, double h) {
  domain::Screen s;
  s.id = "screen";
  s.node_id = "node";
  s.width = 600;
  s.height = 400;
  s.system = domain::SystemDisplay{domain::DesktopRect{x, y, w, h}, {}, false};
  return s;
}

}  // namespace quillmere::renderer::testing
