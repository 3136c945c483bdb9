// Hop driving: one step carries the pointer to its new Layout point, across a Screen edge when it
// lies beyond one.

#include <utility>

#include "decision_view.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/node/coordination.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/pointer_sample.hpp"
#include "quillmere/node/routing.hpp"

namespace quillmere::node::hop {

namespace {

using Result = std::expected<void, std::string>;

// A NativeHop names the side of the source Screen the pointer leaves through.
domain::Edge layout_edge(routing::NativeEdge edge) {
  switch (edge) {
    case routing::NativeEdge::Left:
      return domain::Edge::Left;
    case routing::NativeEdge::Right:
      return domain::Edge::Right;
    case routing::NativeEdge::Top:
      return domain::Edge::Top;
    case routing::NativeEdge::Bottom:
      return domain::Edge::Bottom;
  }
  return domain::Edge::Right;
}

// An invariant of the input-source state broke: logged, and the step fails with its name.
Result defect(std::string_view what) {
  base::log::error(targets::hop, "the Hop found the input-source state broken",
                   {base::log::field("missing", what)});
  return std::unexpected(std::string(what));
}

void end_live_attempt(InputSource& state) {
  const base::clock::TimePoint now = base::clock::Clock::now();
  state.route_portal_events(state.attempts().end_live(now), now);
}

}  // namespace

asio::awaitable<Result> drive_hop(InputSource& state, domain::Point pointer,
                                  std::optional<PointerSample> sample,
                                  std::optional<domain::HopTarget> capture_hop) {
  const std::string& own = state.node_id();
  const auto view = state.replica()->view();
  const bool remote = !state.focus_is_local();
  const domain::Screen* focused = state.topology().screen(state.hop().focused_screen);
  if (focused == nullptr) co_return defect("focused Screen");
  std::optional<domain::Point> pixel;
  if (sample && sample->timed()) pixel = sample->desktop;

  std::optional<domain::HopTarget> target_hop = capture_hop;
  if (!target_hop) {
    if (auto found =
            target_for_point(state.topology(), focused->id, pointer.x, pointer.y, state.sender())) {
      target_hop = std::move(*found);
    }
  }
  if (!target_hop) {  // the pointer stays on the focused Screen
    if (!remote) {
      const domain::Point at = focused->clamp_point(pointer.x, pointer.y);
      state.hop().position = at;
      state.hop().last_local_position = at;
      state.input().set_pointer_position(at.x, at.y);
      if (pixel && focused->system &&
          !routing::desktop_contains(focused->system->bounds, pixel->x, pixel->y)) {
        auto releasing =
            state.capture().session()->release(platform::ReleasePlace{*focused, at.x, at.y});
        if (const bool released = co_await std::move(releasing); !released) {
          routing::follow_system_cursor(state, *pixel);
        }
      }
    }
    end_live_attempt(state);
    co_return Result{};
  }

  const domain::Screen* target = state.topology().screen(target_hop->screen_id);
  if (target == nullptr) co_return defect("resolved Screen");
  const bool physical = view->physical_portal_size;
  const bool transitions = view->system_transitions;
  const domain::Point entry =
      capture_hop ? capture_hop->entry
                  : domain::Screen::slide_entry_point(
                        *focused, *target, pointer, target_hop->entry,
                        state.attempts().window_span(focused->id, target->id), physical);

  const bool both_local = focused->node_id == own && target->node_id == own;
  routing::NativeCrossing crossing = routing::NativeCrossing::Neither;
  if (!capture_hop && both_local) {
    // The capture walks this Node's own displays itself.
    if (!transitions && state.capture().carries_own_displays()) co_return Result{};
    if (transitions) {
      crossing = routing::native_crossing_state(*focused, *target, pointer.x, pointer.y, pixel);
      if (crossing == routing::NativeCrossing::OnSource) co_return Result{};
    }
  }
  std::optional<routing::NativeEdge> native_edge;
  if (remote && focused->node_id == target->node_id && transitions) {
    native_edge = routing::native_exit_edge(*focused, *target, pointer.x, pointer.y);
  }
  const bool plain_hop = !native_edge && crossing == routing::NativeCrossing::Neither;

  domain::Point arrival;
  if (target->node_id == own) {
    arrival = crossing == routing::NativeCrossing::OnTarget && pixel
                  ? routing::layout_from_desktop(*target, pixel->x, pixel->y)
                  : target->clamp_point(entry.x, entry.y);
    if (!capture_hop && crossing != routing::NativeCrossing::OnTarget) {
      auto releasing =
          state.capture().session()->release(platform::ReleasePlace{*target, arrival.x, arrival.y});
      if (const bool released = co_await std::move(releasing); !released) {
        if (remote) {
          auto restoring = routing::restore_local_focus(state);
          co_return co_await std::move(restoring);
        }
        if (pixel) routing::follow_system_cursor(state, *pixel);
        end_live_attempt(state);
        co_return Result{};
      }
    }
    state.rearm_chord();
    state.hop().flush_pointer(state.sender());
    state.input().enter_screen(target->id, arrival.x, arrival.y);
    state.input().set_cursor_visible(true);
    state.input().set_focus(true);
  } else {
    if (!remote) {
      auto grabbing = state.capture().session()->grab();
      if (const bool grabbed = co_await std::move(grabbing); !grabbed) {
        end_live_attempt(state);
        if (pixel) routing::follow_system_cursor(state, *pixel);
        co_return Result{};
      }
    }
    if (!state.sender().can_take_focus(target->node_id)) {
      if (!remote) {
        const domain::Point at =
            focused->clamp_point(state.hop().position.x, state.hop().position.y);
        auto releasing =
            state.capture().session()->release(platform::ReleasePlace{*focused, at.x, at.y});
        const bool released = co_await std::move(releasing);
        (void)released;
      }
      end_live_attempt(state);
      co_return Result{};
    }
    if (native_edge) {
      state.hop().position = focused->clamp_point(pointer.x, pointer.y);
      state.hop().send_pointer_action(state.sender(), protocol::messages::pointer_action::Move{});
    } else {
      state.hop().flush_pointer(state.sender());
    }
    if (target->node_id != state.hop().focused_node) state.rearm_chord();
    state.input().set_focus(false);
    arrival = entry;
  }

  // The crossing.
  const base::clock::TimePoint now = base::clock::Clock::now();
  std::optional<DisplaySize> reading;
  if (sample && sample->timed()) reading = sample->display;
  const domain::Point scale = screen_ratio(state.topology(), own, *target, remote, reading);
  const protocol::registers::PhaseTuning tuning = read_shared_plan(*view);
  DecisionView decision = state.attempts().decision();
  const CrossingRecord record{tuning, pointer, arrival, scale, *focused, *target, now};
  (void)apply_portal_step(decision, record, sample.value_or(PointerSample{}));
  const portals::AttemptEvents events = decision.take_produced();

  base::log::info(targets::hop, "cursor crossed to another screen",
                  {base::log::field("from", focused->id), base::log::field("to", target->id)});
  const domain::Screen source = *focused;
  state.hop().set_focus(*target, arrival.x, arrival.y);
  if (plain_hop && view->corner_drift) {
    if (auto drift = corner_drift::arm(source, *target, pointer.x, pointer.y, now)) {
      state.hop().drift = *drift;
    }
  }
  if (native_edge) {
    state.sender().send_to_node(
        target->node_id,
        protocol::messages::NativeHop{target->id, arrival.x, arrival.y, layout_edge(*native_edge)});
  }
  if (!state.lease().current) co_return defect("driving");
  const Focus announced = state.hop().focus_record(state.lease().current->epoch);
  state.sender().broadcast(protocol::messages::Focus{announced});
  state.lease().set_current(announced, true);
  state.route_portal_events(events, now);
  co_return Result{};
}

}  // namespace quillmere::node::hop
