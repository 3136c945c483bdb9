// Hop driving: one step carries the pointer to its new Layout point, across a Screen edge when it
// lies beyond one.

#include <utility>

#include "decision_view.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/node/input_source.hpp"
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

}  // namespace

}  // namespace quillmere::node::hop

namespace quillmere::node {

// The Hop helpers of this file and of hop.hpp, by their short names.
using namespace hop;

void InputSource::end_live_attempt() {
  const base::clock::TimePoint now = base::clock::Clock::now();
  route_portal_events(attempts_.end_live(now), now);
}

// How the pointer crosses to its target Screen: where it enters, whether the system moves it
// between this Node's own displays itself (`crossing`), the native edge it leaves a remote
// Node's Screen by when that Node's system carries it over, and whether it is a plain Hop.
struct InputSource::CrossingPath {
  domain::Point entry;
  routing::NativeCrossing crossing = routing::NativeCrossing::Neither;
  std::optional<routing::NativeEdge> native_edge;
  bool plain_hop = true;
};

asio::awaitable<std::expected<void, std::string>> InputSource::drive_hop(
    domain::Point pointer, std::optional<PointerSample> sample,
    std::optional<domain::HopTarget> capture_hop) {
  const auto view = replica_->view();
  const bool remote = !focus_is_local();
  const domain::Screen* focused = topology_.screen(hop_.focused_screen);
  if (focused == nullptr) co_return defect("focused Screen");
  std::optional<domain::Point> pixel;
  if (sample && sample->timed()) pixel = sample->desktop;

  std::optional<domain::HopTarget> target_hop = capture_hop;
  if (!target_hop) {
    if (auto found = target_for_point(topology_, focused->id, pointer.x, pointer.y, sender_)) {
      target_hop = std::move(*found);
    }
  }
  if (!target_hop) {
    auto staying = stay_on_screen(*focused, pointer, pixel, remote);
    co_await std::move(staying);
    co_return Result{};
  }

  const domain::Screen* target = topology_.screen(target_hop->screen_id);
  if (target == nullptr) co_return defect("resolved Screen");
  const std::optional<CrossingPath> path = crossing_path(
      *view, *focused, *target, pointer, pixel, *target_hop, capture_hop.has_value(), remote);
  if (!path) co_return Result{};

  if (target->node_id == node_id_) {
    auto arriving = arrive_here(*target, *path, pixel, capture_hop.has_value(), remote);
    Arrival arrival = co_await std::move(arriving);
    if (!arrival) co_return std::move(arrival.error());
    co_return announce_crossing(*view, *focused, *target, pointer, *arrival, sample, *path, remote);
  }
  auto leaving = arrive_elsewhere(*focused, *target, *path, pointer, pixel, remote);
  Arrival arrival = co_await std::move(leaving);
  if (!arrival) co_return std::move(arrival.error());
  co_return announce_crossing(*view, *focused, *target, pointer, *arrival, sample, *path, remote);
}

asio::awaitable<void> InputSource::stay_on_screen(const domain::Screen& focused,
                                                  domain::Point pointer,
                                                  const std::optional<domain::Point>& pixel,
                                                  bool remote) {
  if (!remote) {
    const domain::Point at = focused.clamp_point(pointer.x, pointer.y);
    hop_.position = at;
    hop_.last_local_position = at;
    input().set_pointer_position(at.x, at.y);
    if (pixel && focused.system &&
        !routing::desktop_contains(focused.system->bounds, pixel->x, pixel->y)) {
      auto releasing = capture_.session()->release(platform::ReleasePlace{focused, at.x, at.y});
      if (const bool released = co_await std::move(releasing); !released) {
        follow_system_cursor(*pixel);
      }
    }
  }
  end_live_attempt();
}

std::optional<InputSource::CrossingPath> InputSource::crossing_path(
    const mesh::ReplicaView& view, const domain::Screen& focused, const domain::Screen& target,
    domain::Point pointer, const std::optional<domain::Point>& pixel,
    const domain::HopTarget& target_hop, bool capture_hop, bool remote) const {
  const bool physical = view.physical_portal_size;
  const bool transitions = view.system_transitions;
  CrossingPath path;
  path.entry = capture_hop ? target_hop.entry
                           : domain::Screen::slide_entry_point(
                                 focused, target, pointer, target_hop.entry,
                                 attempts_.window_span(focused.id, target.id), physical);

  const bool both_local = focused.node_id == node_id_ && target.node_id == node_id_;
  if (!capture_hop && both_local) {
    // The capture walks this Node's own displays itself.
    if (!transitions && capture_.carries_own_displays()) return std::nullopt;
    if (transitions) {
      path.crossing = routing::native_crossing_state(focused, target, pointer.x, pointer.y, pixel);
      if (path.crossing == routing::NativeCrossing::OnSource) return std::nullopt;
    }
  }
  if (remote && focused.node_id == target.node_id && transitions) {
    path.native_edge = routing::native_exit_edge(focused, target, pointer.x, pointer.y);
  }
  path.plain_hop = !path.native_edge && path.crossing == routing::NativeCrossing::Neither;
  return path;
}

asio::awaitable<InputSource::Arrival> InputSource::arrive_here(
    const domain::Screen& target, const CrossingPath& path,
    const std::optional<domain::Point>& pixel, bool capture_hop, bool remote) {
  const domain::Point arrival = path.crossing == routing::NativeCrossing::OnTarget && pixel
                                    ? routing::layout_from_desktop(target, pixel->x, pixel->y)
                                    : target.clamp_point(path.entry.x, path.entry.y);
  if (!capture_hop && path.crossing != routing::NativeCrossing::OnTarget) {
    auto releasing =
        capture_.session()->release(platform::ReleasePlace{target, arrival.x, arrival.y});
    if (const bool released = co_await std::move(releasing); !released) {
      if (remote) {
        auto restoring = restore_local_focus();
        auto restored = co_await std::move(restoring);
        co_return std::unexpected(std::move(restored));
      }
      if (pixel) follow_system_cursor(*pixel);
      end_live_attempt();
      co_return std::unexpected(Result{});
    }
  }
  rearm_chord();
  hop_.flush_pointer(sender_);
  input().enter_screen(target.id, arrival.x, arrival.y);
  input().set_cursor_visible(true);
  input().set_focus(true);
  co_return arrival;
}

asio::awaitable<InputSource::Arrival> InputSource::arrive_elsewhere(
    const domain::Screen& focused, const domain::Screen& target, const CrossingPath& path,
    domain::Point pointer, const std::optional<domain::Point>& pixel, bool remote) {
  if (!remote) {
    auto grabbing = capture_.session()->grab();
    if (const bool grabbed = co_await std::move(grabbing); !grabbed) {
      end_live_attempt();
      if (pixel) follow_system_cursor(*pixel);
      co_return std::unexpected(Result{});
    }
  }
  if (!sender_.can_take_focus(target.node_id)) {
    if (!remote) {
      const domain::Point at = focused.clamp_point(hop_.position.x, hop_.position.y);
      auto releasing = capture_.session()->release(platform::ReleasePlace{focused, at.x, at.y});
      const bool released = co_await std::move(releasing);
      (void)released;
    }
    end_live_attempt();
    co_return std::unexpected(Result{});
  }
  if (path.native_edge) {
    hop_.position = focused.clamp_point(pointer.x, pointer.y);
    hop_.send_pointer_action(sender_, protocol::messages::pointer_action::Move{});
  } else {
    hop_.flush_pointer(sender_);
  }
  if (target.node_id != hop_.focused_node) rearm_chord();
  input().set_focus(false);
  co_return path.entry;
}

std::expected<void, std::string> InputSource::announce_crossing(
    const mesh::ReplicaView& view, const domain::Screen& focused, const domain::Screen& target,
    domain::Point pointer, domain::Point arrival, const std::optional<PointerSample>& sample,
    const CrossingPath& path, bool remote) {
  const base::clock::TimePoint now = base::clock::Clock::now();
  std::optional<DisplaySize> reading;
  if (sample && sample->timed()) reading = sample->display;
  const domain::Point scale = screen_ratio(topology_, node_id_, target, remote, reading);
  const protocol::registers::PhaseTuning tuning = read_shared_plan(view);
  DecisionView decision = attempts_.decision();
  const CrossingRecord record{tuning, pointer, arrival, scale, focused, target, now};
  (void)apply_portal_step(decision, record, sample.value_or(PointerSample{}));
  const portals::AttemptEvents events = decision.take_produced();

  base::log::info(targets::hop, "cursor crossed to another screen",
                  {base::log::field("from", focused.id), base::log::field("to", target.id)});
  const domain::Screen source = focused;
  hop_.set_focus(target, arrival.x, arrival.y);
  if (path.plain_hop && view.corner_drift) {
    if (auto drift = corner_drift::arm(source, target, pointer.x, pointer.y, now)) {
      hop_.drift = *drift;
    }
  }
  if (path.native_edge) {
    sender_.send_to_node(target.node_id,
                         protocol::messages::NativeHop{target.id, arrival.x, arrival.y,
                                                       layout_edge(*path.native_edge)});
  }
  if (!lease_.lease().current) return defect("driving");
  const Focus announced = hop_.focus_record(lease_.lease().current->epoch);
  sender_.broadcast(protocol::messages::Focus{announced});
  lease_.lease().set_current(announced, true);
  route_portal_events(events, now);
  return Result{};
}

}  // namespace quillmere::node
