#include "quillmere/node/hop.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmere::node {

namespace {

bool same_rectangle(const domain::Screen& a, const domain::Screen& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The same place of `to` as `point` has on `from`.
domain::Point proportional(const domain::Screen& from, const domain::Screen& to,
                           domain::Point point) {
  const domain::Point f = from.relative_position(point.x, point.y);
  return domain::Point{to.x + f.x * to.width, to.y + f.y * to.height};
}

// Pixels per millimetre along one axis; 1.0 unless both sizes can give one.
double axis_ratio(double pixels, double millimetres) {
  if (!std::isfinite(pixels) || !(pixels > 0.0) || !(millimetres > 0.0)) return 1.0;
  return pixels / millimetres;
}

domain::Point ratio(double pixel_width, double pixel_height, const domain::Screen& target) {
  return domain::Point{axis_ratio(pixel_width, target.width),
                       axis_ratio(pixel_height, target.height)};
}

// The distinct Node ids, in byte order, of the Screens whose Node may take Focus.
std::vector<std::string> accepting_nodes(const domain::Topology& topology, const Sender& sender) {
  std::vector<std::string> nodes;
  for (const domain::Screen& s : topology.screens) {
    if (std::find(nodes.begin(), nodes.end(), s.node_id) != nodes.end()) continue;
    if (sender.can_take_focus(s.node_id)) nodes.push_back(s.node_id);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace

// ---- HopState

HopState HopState::create(const domain::Screen& own) {
  HopState state;
  state.focused_node = own.node_id;
  state.own_node = own.node_id;
  state.focused_screen = own.id;
  state.last_local_screen = own.id;
  state.position = domain::Point{own.x + own.width / 2, own.y + own.height / 2};
  state.last_local_position = state.position;
  return state;
}

void HopState::set_focus(const domain::Screen& screen, double x, double y) {
  focused_node = screen.node_id;
  focused_screen = screen.id;
  position = domain::Point{x, y};
  if (screen.node_id == own_node) {
    last_local_screen = screen.id;
    last_local_position = position;
  }
  pending_pointer = false;
  held_buttons.clear();
  drift.start.reset();
}

std::expected<domain::Screen, std::string> HopState::home_screen(const domain::Topology& topology,
                                                                 const Sender& sender) const {
  const domain::Screen* last = topology.screen(last_local_screen);
  if (last != nullptr && last->node_id == sender.own_node_id) return *last;
  for (const domain::Screen& s : topology.screens) {
    if (s.node_id == sender.own_node_id) return s;
  }
  return std::unexpected(std::string(texts::no_home_screen));
}

void HopState::remap(const domain::Topology& previous, const domain::Topology& next) {
  const domain::Screen* old_local = previous.screen(last_local_screen);
  const domain::Screen* new_local = next.screen(last_local_screen);
  if (old_local != nullptr && new_local != nullptr && !same_rectangle(*old_local, *new_local)) {
    last_local_position = proportional(*old_local, *new_local, last_local_position);
  }
  const domain::Screen* old_focused = previous.screen(focused_screen);
  const domain::Screen* new_focused = next.screen(focused_screen);
  if (old_focused != nullptr && new_focused != nullptr &&
      !same_rectangle(*old_focused, *new_focused)) {
    const domain::Point moved = proportional(*old_focused, *new_focused, position);
    if (moved != position && focused_node != own_node) pending_pointer = true;
    position = moved;
  }
}

namespace hop {

std::expected<domain::HopTarget, domain::NearestError> target_for_point(
    const domain::Topology& topology, std::string_view active_id, double x, double y,
    const Sender& sender) {
  const std::vector<std::string> accepting = accepting_nodes(topology, sender);
  return domain::nearest::hop_target_for_point(topology, active_id, domain::Point{x, y}, accepting);
}

domain::Point screen_ratio(const domain::Topology& topology, std::string_view own_node_id,
                           const domain::Screen& target, bool focus_on_other_node,
                           const std::optional<DisplaySize>& sample_display) {
  if (target.node_id == own_node_id) {
    if (!target.system) return domain::Point{1.0, 1.0};
    return ratio(target.system->bounds.width, target.system->bounds.height, target);
  }
  if (sample_display && focus_on_other_node) {
    return ratio(sample_display->width, sample_display->height, target);
  }
  for (const domain::Screen& s : topology.screens) {
    if (s.node_id == own_node_id && s.system && s.system->primary) {
      return ratio(s.system->bounds.width, s.system->bounds.height, target);
    }
  }
  if (!sample_display) return domain::Point{1.0, 1.0};
  return ratio(sample_display->width, sample_display->height, target);
}

protocol::registers::PhaseTuning read_shared_plan(const mesh::ReplicaView& view) {
  return view.phase_tuning;
}

std::vector<AttemptEvent> apply_portal_step(PortalDecision& decision,
                                            const CrossingRecord& crossing,
                                            const PointerSample& sample) {
  if (sample.timed()) {
    decision.store_crossing(crossing);
    decision.record_sample(sample.delta, sample.at, crossing.at);
  }
  return decision.observe_crossing(crossing);
}

DesktopSettings desktop_settings(const mesh::ReplicaView& view, const domain::Topology& topology,
                                 const HopState& hop, const Sender& sender,
                                 const PortalDecision& decision, bool holding,
                                 std::uint64_t topology_generation) {
  DesktopSettings settings;
  settings.hop_speed = domain::clamp_rate(view.hop_speed);
  settings.system_transitions = view.system_transitions;
  settings.physical_portal_size = view.physical_portal_size;
  settings.topology_generation = topology_generation;
  const std::vector<AttemptSummary> attempts = decision.attempts();
  for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
    if (it->first && it->first->kind < 4) {
      settings.window_span = it->first->span;
      break;
    }
  }
  const auto own_displays =
      std::count_if(topology.screens.begin(), topology.screens.end(), [&](const domain::Screen& s) {
        return s.node_id == sender.own_node_id && s.system.has_value();
      });
  if (!settings.system_transitions && holding && hop.focused_node == sender.own_node_id &&
      own_displays > 1) {
    settings.accepting = accepting_nodes(topology, sender);
    settings.accepting_computed = true;
  }
  return settings;
}

platform::OwnDisplaysMode desktop_request(const DesktopSettings& settings,
                                          std::string_view own_node_id,
                                          const domain::Topology& topology) {
  if (settings.system_transitions) return domain::PointerMode::system();
  if (!settings.accepting_computed) return domain::PointerMode::held();
  return domain::PointerMode::planned(
      domain::HopPlan{std::string(own_node_id), topology, settings.accepting, settings.hop_speed,
                      settings.window_span, settings.physical_portal_size});
}

}  // namespace hop
}  // namespace quillmere::node
