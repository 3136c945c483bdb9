#include "quillmere/node/coordination.hpp"

#include <utility>

#include "quillmere/base/log.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/pointer_sample.hpp"
#include "quillmere/node/routing.hpp"

namespace quillmere::node {

// ---- the state

bool InputSourceState::lease_is_ours() const {
  return lease.current && lease.settled && lease.current->input_source == own_id();
}

bool InputSourceState::state_has_no_hold() const {
  return status == nullptr || !status->get().capture.message.has_value();
}

void InputSourceState::publish() const {
  if (status == nullptr) return;
  InputSourceStatus next;
  if (lease.current) {
    const Focus& f = *lease.current;
    next.focus = FocusSummary{f.input_source, f.focus_node, f.screen, f.epoch, f.x, f.y};
  }
  next.cannot_insert.assign(sender.cannot_insert.begin(), sender.cannot_insert.end());
  next.input_source = is_input_source();
  next.accepts_insertion = accepts_insertion;
  input_source::publish_state(*status, next);
}

// ---- Portal attempt messages

namespace coordination {

void apply_portal_message(InputSourceState& state, const std::string& decider,
                          const PeerMessage& message, clock::TimePoint now) {
  if (!state.portals) return;
  portals::drive::apply_portal_message(*state.portals, state.topology, decider, message, now);
}

void clear_portal_attempts(InputSourceState& state) {
  if (!state.portals) return;
  state.portals->with_screens([](portals::ScreenPortals& screens) { screens.clear(); });
}

void route_portal_events(InputSourceState& state, const portals::AttemptEvents& events,
                         clock::TimePoint now) {
  if (events.empty()) return;
  const auto send = [&](const std::string& node, const PeerMessage& message) {
    state.sender.send_to_node(node, message);
  };
  if (state.portals) {
    portals::drive::route_portal_update(*state.portals, send, state.topology, events, now);
    return;
  }
  for (const portals::AttemptEvent& event : events) {
    send(event.source_node, event.message());
    if (event.target_node != event.source_node) send(event.target_node, event.message());
  }
}

void reset_portal_decision(InputSourceState& state) {
  const clock::TimePoint now = clock::Clock::now();
  const portals::AttemptEvents ended = state.decision.clear();
  route_portal_events(state, ended, now);
}

void follow_cursor(InputSourceState& state) {
  const std::optional<Point> at = state.capture ? state.capture->cursor_position() : std::nullopt;
  if (!at) return;
  for (const Screen& s : state.topology.screens) {
    if (s.node_id != state.own_id() || !s.system) continue;
    if (!routing::desktop_contains(s.system->bounds, at->x, at->y)) continue;
    const Point mm = routing::layout_from_desktop(s, at->x, at->y);
    state.focus.set_focus(s, mm.x, mm.y);
    return;
  }
}

}  // namespace coordination

// ---- local Focus

namespace routing {

asio::awaitable<std::expected<void, std::string>> restore_local_focus(InputSourceState& state) {
  auto chosen = state.focus.home_screen(state.topology, state.sender);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const Screen screen = std::move(*chosen);
  // Clamped before the capture lets go, so that a Screen that shrank never gets the system
  // pointer placed outside it.
  const Point at =
      screen.clamp_point(state.focus.last_local_position.x, state.focus.last_local_position.y);
  if (state.focus_remote() && state.capture != nullptr) {
    std::optional<platform::ReleasePlace> place;
    if (screen.system) place = platform::ReleasePlace{screen, at.x, at.y};
    auto releasing = state.capture->release(std::move(place));
    const bool released = co_await std::move(releasing);
    (void)released;  // a capture that did nothing does not stop the restore
  }
  state.focus.set_focus(screen, at.x, at.y);
  platform::InputBackend& input = *state.input;
  if (input.current_screen() == screen.id && input.has_focus()) {
    input.set_pointer_position(at.x, at.y);
  } else {
    input.enter_screen(screen.id, at.x, at.y);
    input.set_focus(true);
  }
  co_return std::expected<void, std::string>{};
}

bool follow_system_cursor(InputSourceState& state, Point pixel) {
  return hop::switch_local_display(state.topology, state.own_id(), state.focus, *state.input,
                                   pixel);
}

}  // namespace routing
}  // namespace quillmere::node
