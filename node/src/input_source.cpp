#include "quillmere/node/input_source.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/base/async/deadline.hpp"
#include "quillmere/base/async/select.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/node/displays.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/pointer_sample.hpp"
#include "quillmere/node/previews.hpp"
#include "quillmere/node/routing.hpp"
#include "quillmere/portals/pick.hpp"

namespace quillmere::node {

namespace {

using base::clock::Clock;
using base::clock::TimePoint;

// ---- select sources with a condition

// A source that takes part in a pass only while its condition holds.
template <class S>
struct When {
  using select_result = typename S::select_result;
  S& source;
  bool enabled;

  std::optional<select_result> try_select() {
    if (!enabled) return std::nullopt;
    return source.try_select();
  }
  void listen(const std::shared_ptr<base::async::Wakeup>& w) {
    if (enabled) source.listen(w);
  }
  void unlisten(const std::shared_ptr<base::async::Wakeup>& w) {
    if (enabled) source.unlisten(w);
  }
};
template <class S>
When<S> when(S& source, bool enabled) {
  return When<S>{source, enabled};
}

using base::async::Deadline;

using CapturedItem = std::optional<platform::CapturedInput>;

// The capture's events as a channel, so the loop can wait on them with everything else. The
// wait for the next event loses nothing when it is cancelled.
base::async::Task forward_captured(const asio::any_io_executor& ex,
                                   std::shared_ptr<platform::CaptureSession> capture,
                                   base::async::Sender<CapturedItem> out) {
  return base::async::spawn(
      ex, std::string(targets::input_source),
      [capture = std::move(capture), out = std::move(out)]() mutable -> asio::awaitable<void> {
        while (true) {
          auto next = capture->next_event();
          CapturedItem item = co_await std::move(next);
          const bool ended = !item.has_value();
          if (!out.send(std::move(item)) || ended) co_return;
        }
      });
}

bool is_attempt_message(const PeerMessage& message) {
  return message.get_if<protocol::messages::AttemptStart>() ||
         message.get_if<protocol::messages::AttemptStep>() ||
         message.get_if<protocol::messages::AttemptUpdate>() ||
         message.get_if<protocol::messages::AttemptEnd>();
}

std::optional<FocusSummary> summary_of(const std::optional<Focus>& record) {
  if (!record) return std::nullopt;
  return FocusSummary{record->input_source, record->focus_node, record->screen,
                      record->epoch,        record->x,          record->y};
}

}  // namespace

// ---- the state

InputSource::InputSource(std::string id, domain::Topology routed, const domain::Screen& own,
                         FocusNode focus, Sender links,
                         std::shared_ptr<mesh::Replica> replica_handle,
                         base::async::Watch<protocol::registers::ClipboardPolicy> policy,
                         base::async::Watch<InputSourceStatus> published)
    : node_id_(std::move(id)),
      sender_(std::move(links)),
      replica_(std::move(replica_handle)),
      topology_(std::move(routed)),
      hop_(HopState::create(own)),
      status_(std::move(policy), std::move(published)),
      placement_(std::move(focus)),
      lease_(replica_ ? replica_->view()->mesh_hash : std::nullopt) {}

InputSource::~InputSource() {
  if (placement_.has_backend()) placement_.end_and_show_cursor();
}

domain::Topology InputSource::replace_topology(domain::Topology next) {
  ++topology_changes_;
  return std::exchange(topology_, std::move(next));
}

void InputSource::attach_portals(std::shared_ptr<portals::PortalState> drawn,
                                 std::shared_ptr<const portals::SharedCatalogue> catalogue) {
  attempts_.attach(std::move(drawn));
  attempts_.choose_with(portals::pick::draw_portal(std::move(catalogue), replica_));
}

void InputSource::send_key(const platform::captured::Key& key) {
  node::send_key(sender_, hop_, layout_toggle_.get(), chord_, key);
}

bool InputSource::apply_clipboard_policy(const mesh::ReplicaView& view) {
  return status_.apply_clipboard_policy(view.clipboard);
}

void InputSource::publish_status() {
  InputSourceStatus next;
  next.focus = summary_of(lease().current);
  next.cannot_insert.assign(sender_.cannot_insert.begin(), sender_.cannot_insert.end());
  next.input_source = holding();
  next.accepts_insertion = placement_.can_insert();
  status_.publish(next);
}

void InputSource::sync_focus() {
  apply_clipboard_policy(*replica_->view());
  InputLease& held = lease_.lease();
  if (held.current && holding()) {
    const Focus now = hop_.focus_record(held.current->epoch);
    if (now != *held.current) {
      sender_.broadcast(protocol::messages::Focus{now});
      held.set_current(now, true);
    }
  }
  publish_status();
}

bool InputSource::handover_under_way() const {
  const std::optional<Focus>& current = lease().current;
  return capture_running() && current && !holding() &&
         (lease().request_sent || current->input_source == node_id_);
}

void InputSource::begin_holding() {
  if (holding() || !lease_.ours(node_id_)) return;
  const Focus& record = *lease().current;
  const domain::Screen* screen = topology_.screen(record.screen);
  if (screen == nullptr) return;
  hop_.set_focus(*screen, record.x, record.y);
  if (record.focus_node == node_id_) {
    platform::InputBackend& backend = input();
    if (!backend.has_focus()) backend.enter_screen(record.screen, record.x, record.y);
    backend.set_focus(true);
    backend.set_cursor_visible(true);
  }
  lease_.start_holding(Clock::now());
  capture_.forget_applied();
}

void InputSource::route_portal_events(const portals::AttemptEvents& events, TimePoint now) {
  attempts_.route(events, topology_, sender_, now);
}

void InputSource::end_all_attempts(TimePoint now) { route_portal_events(attempts_.end_all(), now); }

void InputSource::end_attempts_of_member(std::string_view member, TimePoint now) {
  if (attempts_.involves(member)) end_all_attempts(now);
}

void InputSource::recede_tick(TimePoint now) { route_portal_events(attempts_.recede(now), now); }

void InputSource::insertion_changed(bool desktop_flag) {
  const std::shared_ptr<platform::CaptureSession>& session = capture_.session();
  const bool can =
      desktop_flag && session && session->state().accessibility != platform::Accessibility::Missing;
  if (!placement_.update_insertion(desktop_flag, can, lease().current, topology_)) return;
  sender_.broadcast(protocol::messages::CanInsert{can});
  publish_status();
}

void InputSource::adopt_system_pointer() {
  const std::shared_ptr<platform::CaptureSession>& session = capture_.session();
  if (!session) return;
  const std::optional<domain::Point> at = session->cursor_position();
  if (!at) return;
  for (const domain::Screen& s : topology_.screens) {
    if (s.node_id != node_id_ || !s.system) continue;
    if (!routing::desktop_contains(s.system->bounds, at->x, at->y)) continue;
    const domain::Point p = routing::layout_from_desktop(s, at->x, at->y);
    hop_.set_focus(s, p.x, p.y);
    return;
  }
}

// ---- the loop

namespace {

using Result = std::expected<void, std::string>;

// The local event a captured event converts to.
LocalEvent local_event(ConvertedInput converted) {
  return std::visit([](auto&& e) { return LocalEvent(std::move(e)); }, std::move(converted));
}

}  // namespace

// The handlers of one pass. The deep work of each lives in Focus coordination, Hop driving and
// Recovery; this class fixes the order of the steps inside each handler and what ends the task.
class InputSource::Loop {
 public:
  Loop(std::shared_ptr<InputSource> state, LoopInputs in, const asio::any_io_executor& ex)
      : Loop(std::move(state), std::move(in), ex, base::async::channel<CapturedItem>()) {}

  Loop(std::shared_ptr<InputSource> state, LoopInputs in, const asio::any_io_executor& ex,
       std::pair<base::async::Sender<CapturedItem>, base::async::Receiver<CapturedItem>> captured)
      : s_(std::move(state)),
        in_(std::move(in)),
        executor_(ex),
        captured_(std::move(captured.second)),
        flush_(ex, pointer_flush_interval),
        portal_tick_(ex, portal_tick_interval),
        retry_(ex, release_retry_interval),
        lease_deadline_(ex),
        preview_expiry_(ex) {
    forward_capture(std::move(captured.first));
  }
  // However the loop ends (an abort or a failure included), the capture's forwarder ends with it
  // rather than waiting for the capture's next event on its own.
  ~Loop() { forwarder_.abort(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::awaitable<std::expected<void, HopError>> run() {
    while (true) {
      InputSource& s = *s_;
      lease_deadline_.set(s.lease().current && s.holding() ? s.lease().pending_deadline()
                                                           : std::nullopt);
      preview_expiry_.set(s.next_preview_deadline());
      auto stop = when(in_.stop, true);
      auto previews = when(in_.previews, previews_open_);
      auto events = when(in_.events, true);
      auto views = when(in_.views, true);
      auto local = when(in_.local, true);
      auto captured = when(captured_, captured_open_);
      auto flush = when(flush_, s.hop().pending_pointer);
      // The 100 ms interval also runs while a capture that starts by itself later is not usable.
      auto retry = when(retry_, s.placement().release_pending() || s.awaiting_capture());
      auto tick = when(portal_tick_, s.attempts().any());
      auto desktop = when(in_.desktop_state, desktop_open_);
      auto picked =
          co_await base::async::select(stop, previews, events, views, local, captured, flush, retry,
                                       tick, desktop, lease_deadline_, preview_expiry_);
      s.count_pass();
      Result handled;
      switch (picked.index()) {
        case 0:
          co_return co_await stop_steps();
        case 1:
          if (auto& got = std::get<1>(picked))
            s.apply_local_preview(*got);
          else
            previews_open_ = false;
          break;
        case 2: {
          auto& got = std::get<2>(picked);
          if (!got) co_return co_await stop_steps();
          auto handling = on_mesh_event(std::move(*got));
          auto outcome = co_await std::move(handling);
          handled = std::move(outcome);
          break;
        }
        case 3: {
          auto& got = std::get<3>(picked);
          if (!got) co_return co_await stop_steps();
          auto handling = on_view(**got);
          auto outcome = co_await std::move(handling);
          handled = std::move(outcome);
          break;
        }
        case 4: {
          auto& got = std::get<4>(picked);
          if (!got) co_return co_await stop_steps();
          auto handling = on_local(*got);
          auto outcome = co_await std::move(handling);
          handled = std::move(outcome);
          break;
        }
        case 5: {
          auto& got = std::get<5>(picked);
          auto handling = got && *got ? on_captured(**got) : on_capture_ended();
          auto outcome = co_await std::move(handling);
          handled = std::move(outcome);
          break;
        }
        case 6:
          s.hop_.flush_pointer(s.sender_);
          break;
        case 7: {
          // While the capture is not usable yet, a tick only looks whether it came up before the
          // capture is synced.
          if (!s.placement_.release_pending() && !s.capture_came_up()) break;
          s.placement_.retry_release();
          auto syncing = s.sync_capture_state();
          co_await std::move(syncing);
          auto claiming = s.claim_free_lease();
          co_await std::move(claiming);
          break;
        }
        case 8:
          s.recede_tick(Clock::now());
          break;
        case 9:
          if (auto& got = std::get<9>(picked))
            s.insertion_changed(*got);
          else
            desktop_open_ = false;
          break;
        case 10: {
          auto handing = on_lease_deadline();
          co_await std::move(handing);
          break;
        }
        case 11:
          s.expire_previews();
          break;
      }
      if (picked.index() != 6) flush_due_pointer();
      auto ending = end_of_pass(std::move(handled));
      auto ended = co_await std::move(ending);
      if (!ended) co_return ended;
    }
  }

 private:
  // ---- handlers

  asio::awaitable<Result> on_mesh_event(mesh::MeshEvent received) {
    InputSource& s = *s_;
    std::optional<mesh::MeshEvent> passed = s.filter_member_message(std::move(received));
    if (!passed) co_return Result{};
    const mesh::MeshEvent& event = *passed;
    if (const auto* m = std::get_if<mesh::mesh_event::Message>(&event)) {
      auto handling = on_message(*m);
      co_return co_await std::move(handling);
    }
    if (const auto* c = std::get_if<mesh::mesh_event::Connected>(&event)) {
      s.lease_.lease().answer_member(s.sender_, c->node, s.capture_running(),
                                     s.placement_.can_insert());
      auto claiming = s.claim_free_lease();
      co_await std::move(claiming);
      co_return Result{};
    }
    if (std::get_if<mesh::mesh_event::Joined>(&event)) {
      auto resetting = s.reset_lease();
      co_await std::move(resetting);
      co_return Result{};
    }
    if (const auto* gone = std::get_if<mesh::mesh_event::Disconnected>(&event)) {
      auto handling = on_member_gone(gone->node);
      co_return co_await std::move(handling);
    }
    if (const auto* asked = std::get_if<mesh::mesh_event::Request>(&event)) {
      const protocol::messages::ArrangeRequest& r = asked->arrangement;
      auto applied =
          apply_arrangement(s.displays(), NodeContext{s.node_id(), s.replica()},
                            domain::arrangement::ScreenMove{r.screen, domain::Point{r.x, r.y}});
      protocol::messages::ArrangeOutcome outcome =
          applied ? protocol::messages::ArrangeOutcome(
                        protocol::messages::arrange_outcome::Done{std::move(*applied)})
                  : protocol::messages::ArrangeOutcome(
                        protocol::messages::arrange_outcome::Failed{std::move(applied.error())});
      if (s.mesh_links()) s.mesh_links()->respond(asked->from, asked->request, std::move(outcome));
      co_return Result{};
    }
    // Copies are the clipboard relay's.
    co_return Result{};
  }

  asio::awaitable<Result> on_member_gone(const std::string& gone) {
    InputSource& s = *s_;
    const TimePoint now = Clock::now();
    s.lease_.lease().forget_member(s.sender_, gone);
    s.end_attempts_of_member(gone, now);
    if (s.lease().current && s.lease().current->input_source == gone) {
      s.placement_.release_held_now();
      s.clear_portal_attempts();
    }
    if (s.lease().current && s.lease().granted_by == gone) {
      // The Node handing the lease over left before it could confirm: the lease is taken as it
      // was offered.
      auto adopting = s.adopt_focus(*s.lease().current);
      co_await std::move(adopting);
    }
    if (s.lease().loss_reported && s.lease().current && s.lease().current->focus_node == gone) {
      // The position answer will not come.
      s.lease_.lease().loss_reported = false;
      auto recovering = s.recover_input_source();
      co_await std::move(recovering);
    }
    if (s.holding() && s.hop().focused_node == gone && gone != s.node_id() &&
        !s.sender().is_reachable(gone)) {
      auto returning = s.return_focus();
      co_return co_await std::move(returning);
    }
    auto claiming = s.claim_free_lease();
    co_await std::move(claiming);
    co_return Result{};
  }

  asio::awaitable<Result> on_message(const mesh::mesh_event::Message& m) {
    InputSource& s = *s_;
    const PeerMessage& message = m.message;
    if (const auto* can = message.get_if<protocol::messages::CanInsert>()) {
      bool changed = false;
      if (!can->can_insert) {
        changed = s.sender_.cannot_insert.insert(m.from).second;
        if (changed) s.end_attempts_of_member(m.from, Clock::now());
      } else if (auto it = s.sender().cannot_insert.find(m.from);
                 it != s.sender().cannot_insert.end()) {
        s.sender_.cannot_insert.erase(it);
        changed = true;
      }
      if (!changed) co_return Result{};
      auto leaving = s.leave_refusing_node();
      co_await std::move(leaving);
      s.publish_status();
      co_return Result{};
    }
    if (message.get_if<protocol::messages::Reserved8>() ||
        message.get_if<protocol::messages::CopyNotice>() ||
        message.get_if<protocol::messages::CopyOwner>())
      co_return Result{};  // the clipboard relay's
    if (const auto* query = message.get_if<protocol::messages::FocusQuery>()) {
      answer_query(m.from, *query);
      co_return Result{};
    }
    if (const auto* report = message.get_if<protocol::messages::FocusReport>()) {
      const auto& lease = s.lease().current;
      if (s.lease().loss_reported && lease && m.from == lease->focus_node &&
          report->epoch == lease->epoch && report->input_source == lease->input_source) {
        s.lease_.lease().loss_reported = false;
        auto taking = s.take_over(report->pointer);
        co_await std::move(taking);
      }
      co_return Result{};
    }
    const std::optional<Focus> previous = s.lease().current;
    if (auto adoption = s.lease_.lease().apply_message(s.sender_, m.from, message, s.topology())) {
      if (message.get_if<protocol::messages::Focus>()) {
        if (!previous || stronger(adoption->record, *previous))
          s.sender().broadcast(protocol::messages::Focus{adoption->record});
        auto coordinating = s.coordinate_focus(adoption->record, true);
        co_await std::move(coordinating);
      } else if (message.get_if<protocol::messages::LeaseHandover>()) {
        auto coordinating = s.coordinate_focus(adoption->record, false);
        co_await std::move(coordinating);
        s.sender().send_to_node(m.from, protocol::messages::LeaseAck{adoption->record.epoch});
      } else if (message.get_if<protocol::messages::LeaseCommit>()) {
        auto adopting = s.adopt_focus(adoption->record);
        co_await std::move(adopting);
      } else {
        auto coordinating = s.coordinate_focus(adoption->record, adoption->settled);
        co_await std::move(coordinating);
      }
      auto claiming = s.claim_free_lease();
      co_await std::move(claiming);
      co_return Result{};
    }
    if (!s.lease().current) {
      // A member's capture report can decide the election: the rules are asked again on every
      // message while no lease exists, instead of polling them.
      auto claiming = s.claim_free_lease();
      co_await std::move(claiming);
      co_return Result{};
    }
    if (m.from != s.lease().current->input_source) co_return Result{};
    if (is_attempt_message(message)) {
      s.apply_portal_message(m.from, message, Clock::now());
      co_return Result{};
    }
    if (auto applied = s.placement_.apply_remote_input(message, s.topology()); !applied) {
      base::log::warn(targets::coordination, texts::remote_input_failed,
                      {base::log::field("error", applied.error())});
      s.placement_.end_and_show_cursor();
    }
    co_return Result{};
  }

  // A member asks where the pointer is under a lease whose Input source it lost.
  void answer_query(const std::string& from, const protocol::messages::FocusQuery& query) {
    InputSource& s = *s_;
    const auto& lease = s.lease().current;
    std::optional<protocol::messages::ScreenPoint> pointer;
    if (lease) {
      const Focus asked{query.epoch, query.input_source, {}, {}, 0.0, 0.0};
      // A member behind this Node's settled lease learns it first.
      if (s.lease().settled && stronger(*lease, asked))
        s.sender().send_to_node(from, protocol::messages::Focus{*lease});
      if (lease->epoch == query.epoch && lease->input_source == query.input_source &&
          lease->focus_node == s.node_id())
        pointer = s.placement().focus_position();
    }
    send_focus_report(s.sender(), from, query.epoch, query.input_source, std::move(pointer));
  }

  asio::awaitable<Result> on_view(const mesh::ReplicaView& view) {
    InputSource& s = *s_;
    s.apply_clipboard_policy(view);
    // The Mesh changed under this Node (it joined another Group, whose hash arrives later, or it
    // left one): the lease it had does not hold there. Taking up the joined Group's hash
    // afterwards is not a change of Mesh.
    const bool other_mesh = s.lease_.enter_mesh(view.mesh_hash);
    if (other_mesh && (s.lease().current || s.lease().unplaced)) {
      auto resetting = s.reset_lease();
      co_await std::move(resetting);
    }
    if (s.lease().current && s.replica()->is_alone() &&
        std::none_of(view.members.begin(), view.members.end(), [&](const mesh::Member& m) {
          return !m.removed && m.node_id == s.lease().current->input_source;
        })) {
      auto resetting = s.reset_lease();
      co_await std::move(resetting);
    }
    domain::Topology prepared = routing::prepared_topology(view.topology, s.node_id());
    if (prepared.screens == s.topology().screens) {
      if (other_mesh) {
        auto claiming = s.claim_free_lease();
        co_await std::move(claiming);
      }
      co_return Result{};
    }
    domain::Topology previous = s.replace_topology(std::move(prepared));
    s.end_all_attempts(Clock::now());
    s.rearm_chord();
    s.hop_.remap(previous, s.topology());
    if (s.holding()) {
      const domain::Screen* focused = s.topology().screen(s.hop().focused_screen);
      if (focused != nullptr && focused->node_id == s.hop().focused_node && !s.focus_is_local()) {
        const domain::Point p = focused->clamp_point(s.hop().position.x, s.hop().position.y);
        if (p != s.hop_.position) s.hop_.pending_pointer = true;
        s.hop_.position = p;
      } else {
        // A focused Screen that left the Topology gives Focus back to this Node's own Screen.
        if (focused == nullptr)
          base::log::warn(targets::input_source, texts::focus_screen_lost,
                          {base::log::field("screen", s.hop().focused_screen)});
        auto restoring = s.restore_local_focus();
        auto restored = co_await std::move(restoring);
        if (!restored) co_return restored;
      }
    } else if (s.placement_.drop_lost_screen(s.topology())) {
      // Remote Focus on a Screen that is gone ended here; the Input source moves it on.
    } else if (auto placed = s.placement_.place(s.lease_.lease().current, s.lease_.lease().current,
                                                s.topology());
               !placed) {
      base::log::warn(targets::coordination, texts::place_after_topology_failed,
                      {base::log::field("error", placed.error())});
    }
    // A lease handed to this Node while the Screen it names was unknown resumes now.
    s.begin_holding();
    auto delivering = s.deliver_kept_input();
    co_await std::move(delivering);
    auto leaving = s.leave_refusing_node();
    co_await std::move(leaving);
    auto syncing = s.sync_own_displays();
    co_await std::move(syncing);
    // A claim that came before its Screen is taken up as it would have been then.
    if (auto unplaced = s.lease_.lease().take_placeable(s.topology())) {
      const mesh::mesh_event::Message claim{std::move(unplaced->from),
                                            protocol::messages::Focus{std::move(unplaced->record)}};
      auto handling = on_message(claim);
      co_return co_await std::move(handling);
    }
    auto claiming = s.claim_free_lease();
    co_await std::move(claiming);
    co_return Result{};
  }

  asio::awaitable<Result> on_local(const LocalInput& item) {
    InputSource& s = *s_;
    if (const auto* captured = std::get_if<platform::CapturedEvent>(&item.event)) {
      auto handling = on_captured(platform::CapturedInput{*captured, item.at});
      co_return co_await std::move(handling);
    }
    const domain::Point point = std::get<PointerPosition>(item.event).at;
    // A pointer position while this Node holds the lease with nothing pressed is a Hop: one that
    // cannot be routed yet waits for the hand-over to complete.
    const bool fresh = s.lease().current && s.lease().current->input_source == s.node_id() &&
                       s.hop().held_buttons.empty();
    auto admitting = s.admit_input(item.at, fresh);
    const bool admitted = co_await std::move(admitting);
    if (fresh && !admitted) {
      s.queue_hop(point);
      co_return Result{};
    }
    if (!admitted) co_return Result{};
    if (!fresh) {
      const LocalEvent event{PointerPosition{point}};
      auto applying = s.apply_local_input(event);
      co_return co_await std::move(applying);
    }
    auto driving = s.drive_hop(point, std::nullopt, std::nullopt);
    auto driven = co_await std::move(driving);
    if (!driven) co_return driven;
    auto syncing = s.sync_own_displays();
    co_await std::move(syncing);
    co_return Result{};
  }

  asio::awaitable<Result> on_captured(platform::CapturedInput input) {
    InputSource& s = *s_;
    auto admitting = s.admit_input(input.at, false);
    const bool admitted = co_await std::move(admitting);
    if (!admitted) {
      // Kept for the Input source this Node is about to become.
      s.keep_for_handover(input);
      co_return Result{};
    }
    std::optional<ConvertedInput> converted = hop::convert_sample(s, input);
    if (!converted) co_return Result{};
    const LocalEvent event = local_event(std::move(*converted));
    auto applying = s.apply_local_input(event);
    co_return co_await std::move(applying);
  }

  // The capture's event stream ended: the capture is refreshed and remote Focus comes home. A
  // capture that does not come back by itself (the session helper's) is replaced by a new one.
  asio::awaitable<Result> on_capture_ended() {
    InputSource& s = *s_;
    captured_open_ = false;
    s.capture_.forget_applied();
    auto replacing = s.capture_.replace_ended();
    const bool replaced = co_await std::move(replacing);
    if (replaced) {
      auto [items, received] = base::async::channel<CapturedItem>();
      captured_ = std::move(received);
      forward_capture(std::move(items));
    }
    auto syncing = s.sync_capture_state();
    co_await std::move(syncing);
    if (s.holding() && !s.focus_is_local()) {
      auto returning = s.return_focus();
      co_return co_await std::move(returning);
    }
    co_return Result{};
  }

  asio::awaitable<void> on_lease_deadline() {
    InputSource& s = *s_;
    s.hop_.flush_pointer(s.sender_);
    s.sync_focus();
    if (s.focus_is_local()) {
      auto suppressing = s.capture_.suppress_again();
      co_await std::move(suppressing);
    }
    s.end_all_attempts(Clock::now());
    if (auto offered = s.lease_.lease().begin_handover(s.sender_)) {
      auto coordinating = s.coordinate_focus(*offered, false);
      co_await std::move(coordinating);
    }
    auto syncing = s.sync_own_displays();
    co_await std::move(syncing);
  }

  // ---- end of pass and stop

  asio::awaitable<std::expected<void, HopError>> end_of_pass(Result handled) {
    InputSource& s = *s_;
    if (!handled) {
      base::log::warn(targets::input_source, texts::route_failed,
                      {base::log::field("error", handled.error())});
      if (s.holding()) {
        auto returning = s.return_focus();
        auto back = co_await std::move(returning);
        if (!back) co_return std::unexpected(HopError::other(std::move(back.error())));
      }
    }
    s.sync_focus();
    auto applying = s.apply_queued_hop();
    auto applied = co_await std::move(applying);
    if (!applied)
      base::log::warn(targets::input_source, texts::queued_hop_failed,
                      {base::log::field("error", applied.error())});
    co_return std::expected<void, HopError>{};
  }

  asio::awaitable<std::expected<void, HopError>> stop_steps() {
    InputSource& s = *s_;
    forwarder_.abort();
    s.clear_previews();
    s.placement_.end_and_show_cursor();
    if (const auto& capture = s.capture().session()) {
      auto passing = capture->suppress(false);
      (void)co_await std::move(passing);
      auto releasing = capture->release(std::nullopt);
      (void)co_await std::move(releasing);
    }
    co_return std::expected<void, HopError>{};
  }

  // A position this pass left waiting goes out in this pass when its 8 ms turn has come, rather
  // than in a pass of its own, and so ahead of the pass's Focus announcement, behind which it
  // would queue on the link and at the Focus Node. Only while the lease's record already names
  // the Focus Node and its Screen: a Node that has not been told it has Focus drops pointer
  // motion, so after a Hop the Pointer still follows the Focus.
  void flush_due_pointer() {
    InputSource& s = *s_;
    if (!s.hop().pending_pointer || !s.holding()) return;
    const std::optional<Focus>& current = s.lease().current;
    if (!current || current->focus_node != s.hop().focused_node ||
        current->screen != s.hop().focused_screen) {
      return;
    }
    if (flush_.try_select()) s.hop_.flush_pointer(s.sender_);
  }

  // Forwards the current capture's events into `items`, whose receiver is `captured_`; without a
  // capture nothing arrives there.
  void forward_capture(base::async::Sender<CapturedItem> items) {
    captured_open_ = s_->capture().session() != nullptr;
    if (captured_open_)
      forwarder_ = forward_captured(executor_, s_->capture().session(), std::move(items));
  }

  std::shared_ptr<InputSource> s_;
  LoopInputs in_;
  asio::any_io_executor executor_;
  base::async::Receiver<CapturedItem> captured_;
  base::async::Task forwarder_;
  base::async::Interval flush_;
  base::async::Interval portal_tick_;
  base::async::Interval retry_;
  Deadline lease_deadline_;
  Deadline preview_expiry_;
  bool previews_open_ = true;
  bool captured_open_ = true;
  bool desktop_open_ = true;
};

asio::awaitable<std::expected<void, HopError>> input_source::run(std::shared_ptr<InputSource> state,
                                                                 LoopInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  InputSource::Loop loop(std::move(state), std::move(inputs), executor);
  auto running = loop.run();
  co_return co_await std::move(running);
}

}  // namespace quillmere::node
