#include "quillmere/node/input_source.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/base/async/deadline.hpp"
#include "quillmere/base/async/select.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/node/displays.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/routing.hpp"

namespace quillmere::node {

namespace {

using clock::Clock;
using clock::TimePoint;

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
  void listen(const std::shared_ptr<async::Wakeup>& w) {
    if (enabled) source.listen(w);
  }
  void unlisten(const std::shared_ptr<async::Wakeup>& w) {
    if (enabled) source.unlisten(w);
  }
};
template <class S>
When<S> when(S& source, bool enabled) {
  return When<S>{source, enabled};
}

using async::Deadline;

using CapturedItem = std::optional<platform::CapturedInput>;

// The capture's events as a channel, so the loop can wait on them with everything else. The
// wait for the next event loses nothing when it is cancelled.
async::Task forward_captured(const asio::any_io_executor& ex,
                             std::shared_ptr<platform::CaptureSession> capture,
                             async::Sender<CapturedItem> out) {
  return async::spawn(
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
  return message.get_if<messages::AttemptStart>() || message.get_if<messages::AttemptStep>() ||
         message.get_if<messages::AttemptUpdate>() || message.get_if<messages::AttemptEnd>();
}

std::optional<FocusSummary> summary_of(const std::optional<Focus>& record) {
  if (!record) return std::nullopt;
  return FocusSummary{record->input_source, record->focus_node, record->screen,
                      record->epoch,        record->x,          record->y};
}

}  // namespace

// ---- the state

InputSource::InputSource(std::string id, Topology routed, const Screen& own, FocusNode focus,
                         Sender links, std::shared_ptr<mesh::Replica> replica_handle,
                         async::Watch<registers::ClipboardPolicy> policy,
                         async::Watch<InputSourceStatus> published)
    : node_id(std::move(id)),
      sender(std::move(links)),
      replica(std::move(replica_handle)),
      topology(std::move(routed)),
      hop(HopState::create(own)),
      focus_node(std::move(focus)),
      input(focus_node.backend),
      flags(std::move(policy)),
      status(std::move(published)) {}

InputSource::~InputSource() {
  if (input) focus_node.end_and_show_cursor();
}

bool InputSource::capture_running() const { return !status.get().capture.message.has_value(); }

bool InputSource::apply_clipboard_policy(const mesh::ReplicaView& view) {
  return flags.modify_if([&](registers::ClipboardPolicy& p) {
    if (p == view.clipboard) return false;
    p = view.clipboard;
    return true;
  });
}

void InputSource::publish_status() {
  InputSourceStatus next;
  next.focus = summary_of(lease.current);
  next.cannot_insert.assign(sender.cannot_insert.begin(), sender.cannot_insert.end());
  next.input_source = holding();
  next.accepts_insertion = accepts_insertion;
  input_source::publish_state(status, next);
}

void InputSource::sync_focus() {
  apply_clipboard_policy(*replica->view());
  if (lease.current && holding()) {
    const Focus now = hop.focus_record(lease.current->epoch);
    if (now != *lease.current) {
      sender.broadcast(messages::Focus{now});
      lease.set_current(now, true);
    }
  }
  publish_status();
}

void InputSource::begin_holding() {
  if (holding() || !lease.settled || !lease.current || lease.current->input_source != node_id)
    return;
  const Focus& record = *lease.current;
  const Screen* screen = topology.screen(record.screen);
  if (screen == nullptr) return;
  hop.set_focus(*screen, record.x, record.y);
  if (record.focus_node == node_id) {
    if (!input->has_focus()) input->enter_screen(record.screen, record.x, record.y);
    input->set_focus(true);
    input->set_cursor_visible(true);
  }
  input_source_since = Clock::now();
  own_display_plan.reset();
  suppressed.reset();
}

void InputSource::route_portal_events(const portals::AttemptEvents& events, TimePoint now) {
  if (events.empty() || !portals) return;
  portals::drive::route_portal_update(
      *portals,
      [this](const std::string& node, const PeerMessage& m) { sender.send_to_node(node, m); },
      topology, events, now);
}

void InputSource::end_all_attempts(TimePoint now) { route_portal_events(decide.clear(), now); }

void InputSource::end_attempts_of_member(std::string_view member, TimePoint now) {
  const auto& attempts = decide.attempts();
  if (std::any_of(attempts.begin(), attempts.end(), [&](const portals::Attempt& a) {
        return a.source_node == member || a.target_node == member;
      }))
    end_all_attempts(now);
}

void InputSource::recede_tick(TimePoint now) { route_portal_events(decide.idle(now), now); }

void InputSource::insertion_changed(bool desktop_flag) {
  desktop_accepts = desktop_flag;
  const bool can =
      desktop_flag && capture && capture->state().accessibility != platform::Accessibility::Missing;
  if (can == accepts_insertion) return;
  accepts_insertion = can;
  if (!can) {
    if (auto placed = focus_node.place_focus(lease.current, lease.current, topology, false);
        !placed)
      log::warn(targets::presence, texts::stop_remote_focus_failed,
                {log::field("error", placed.error())});
  }
  sender.broadcast(messages::CanInsert{can});
  publish_status();
}

void InputSource::adopt_system_pointer() {
  if (!capture) return;
  const std::optional<Point> at = capture->cursor_position();
  if (!at) return;
  for (const Screen& s : topology.screens) {
    if (s.node_id != node_id || !s.system) continue;
    if (!routing::desktop_contains(s.system->bounds, at->x, at->y)) continue;
    const Point p = routing::layout_from_desktop(s, at->x, at->y);
    hop.set_focus(s, p.x, p.y);
    return;
  }
}

void InputSource::send_preview_strips() {
  if (!previews) return;
  previews->send_strips(
      preview_strips ? preview_strips : portals::StripsFor([](const std::string&, const Topology&) {
        return std::vector<portals::CrossingStrip>{};
      }));
}

// ---- the loop

namespace {

constexpr std::string_view returning_focus = "returning Focus to the Input source";

// The handlers of one pass. Focus coordination, Hop driving and Recovery are not part of this
// loop: where a handler needs them it calls the smallest step that keeps the lease and Focus
// consistent (marked "until Focus coordination" below).
class Loop {
 public:
  Loop(std::shared_ptr<InputSource> state, LoopInputs in, const asio::any_io_executor& ex)
      : Loop(std::move(state), std::move(in), ex, async::channel<CapturedItem>()) {}

  Loop(std::shared_ptr<InputSource> state, LoopInputs in, const asio::any_io_executor& ex,
       std::pair<async::Sender<CapturedItem>, async::Receiver<CapturedItem>> captured)
      : s_(std::move(state)),
        in_(std::move(in)),
        captured_(std::move(captured.second)),
        flush_(ex, pointer_flush_interval),
        portal_tick_(ex, portal_tick_interval),
        retry_(ex, release_retry_interval),
        lease_deadline_(ex),
        preview_expiry_(ex) {
    if (s_->capture)
      forwarder_ = forward_captured(ex, s_->capture, std::move(captured.first));
    else
      captured_open_ = false;
  }

  asio::awaitable<std::expected<void, HopError>> run() {
    // The start steps: the members learn whether this Node's capture runs, and a Node the lease
    // rules elect takes the lease.
    s_->sender.broadcast(messages::InputReady{s_->capture_running()});
    claim_free_lease();
    s_->publish_status();
    while (true) {
      InputSource& s = *s_;
      lease_deadline_.set(s.lease.current && s.holding() ? s.lease.pending_deadline()
                                                         : std::nullopt);
      preview_expiry_.set(s.previews ? s.previews->next_expiry() : std::nullopt);
      auto stop = when(in_.stop, true);
      auto previews = when(in_.previews, previews_open_);
      auto events = when(in_.events, true);
      auto views = when(in_.views, true);
      auto local = when(in_.local, true);
      auto captured = when(captured_, captured_open_);
      auto flush = when(flush_, s.hop.pending_pointer);
      auto retry = when(retry_, s.focus_node.remote_input.release_pending);
      auto tick = when(portal_tick_, !s.decide.attempts().empty());
      auto desktop = when(in_.desktop_state, desktop_open_);
      auto picked = co_await async::select(stop, previews, events, views, local, captured, flush,
                                           retry, tick, desktop, lease_deadline_, preview_expiry_);
      ++s.passes;
      Outcome<> handled;
      switch (picked.index()) {
        case 0:
          co_return co_await stop_steps();
        case 1:
          if (auto& got = std::get<1>(picked))
            handled = on_preview(*got);
          else
            previews_open_ = false;
          break;
        case 2:
          if (auto& got = std::get<2>(picked); got)
            handled = on_mesh_event(*got);
          else
            co_return co_await stop_steps();
          break;
        case 3:
          if (auto& got = std::get<3>(picked); got)
            handled = on_view(**got);
          else
            co_return co_await stop_steps();
          break;
        case 4:
          if (auto& got = std::get<4>(picked); got)
            handled = on_local(*got);
          else
            co_return co_await stop_steps();
          break;
        case 5:
          if (auto& got = std::get<5>(picked); got && *got) {
            handled = on_local(**got);
          } else {
            captured_open_ = false;
            s.suppressed.reset();
            s.own_display_plan.reset();
            if (s.holding() && !s.focus_is_local()) handled = return_focus();
          }
          break;
        case 6:
          s.hop.flush_pointer(s.sender);
          break;
        case 7:
          s.focus_node.retry_release();
          claim_free_lease();
          break;
        case 8:
          s.recede_tick(Clock::now());
          break;
        case 9:
          if (auto& got = std::get<9>(picked))
            s.insertion_changed(*got);
          else
            desktop_open_ = false;
          break;
        case 10:
          co_await on_lease_deadline();
          break;
        case 11:
          if (s.previews && s.previews->expire(Clock::now())) s.send_preview_strips();
          break;
      }
      if (auto ended = end_of_pass(std::move(handled)); !ended) co_return ended;
    }
  }

 private:
  // ---- handlers

  Outcome<> on_preview(const PreviewItem& item) {
    InputSource& s = *s_;
    if (!s.previews) return {};
    if (item.preview) {
      s.previews->update_preview(s.node_id, item.connection, item.preview->screen,
                                 item.preview->topology, Clock::now());
      s.sender.broadcast(
          messages::CrossingUpdate{item.connection, item.preview->screen, item.preview->topology});
    } else {
      s.previews->remove_preview(s.node_id, item.connection);
      s.sender.broadcast(messages::CrossingEnded{item.connection});
    }
    s.send_preview_strips();
    return {};
  }

  Outcome<> on_mesh_event(const mesh::MeshEvent& event) {
    InputSource& s = *s_;
    if (const auto* m = std::get_if<mesh::mesh_event::Message>(&event)) return on_message(*m);
    if (const auto* c = std::get_if<mesh::mesh_event::Connected>(&event)) {
      s.lease.answer_member(s.sender, c->node, s.capture_running(), s.accepts_insertion);
      claim_free_lease();
      return {};
    }
    if (std::get_if<mesh::mesh_event::Joined>(&event)) {
      reset_lease();
      return {};
    }
    if (const auto* gone = std::get_if<mesh::mesh_event::Disconnected>(&event)) {
      const TimePoint now = Clock::now();
      s.lease.forget_member(s.sender, gone->node);
      s.end_attempts_of_member(gone->node, now);
      if (s.lease.current && s.lease.current->input_source == gone->node) {
        s.focus_node.release_held_now();
        s.end_all_attempts(now);
      }
      if (s.holding() && s.hop.focused_node == gone->node && gone->node != s.node_id &&
          !s.sender.is_reachable(gone->node))
        return return_focus();
      claim_free_lease();
      return {};
    }
    if (const auto* asked = std::get_if<mesh::mesh_event::Request>(&event)) {
      const messages::ArrangeRequest& r = asked->arrangement;
      auto applied = apply_arrangement(s.displays, NodeContext{s.node_id, s.replica},
                                       arrangement::ScreenMove{r.screen, Point{r.x, r.y}});
      messages::ArrangeOutcome outcome =
          applied ? messages::ArrangeOutcome(messages::arrange_outcome::Done{std::move(*applied)})
                  : messages::ArrangeOutcome(
                        messages::arrange_outcome::Failed{std::move(applied.error())});
      if (s.mesh_links) s.mesh_links->respond(asked->from, asked->request, std::move(outcome));
      return {};
    }
    // Copies are the clipboard relay's.
    return {};
  }

  Outcome<> on_message(const mesh::mesh_event::Message& m) {
    InputSource& s = *s_;
    const PeerMessage& message = m.message;
    if (const auto* update = message.get_if<messages::CrossingUpdate>()) {
      if (s.previews) {
        s.previews->update_preview(m.from, update->preview, update->screen, update->topology,
                                   Clock::now());
        s.send_preview_strips();
      }
      return {};
    }
    if (const auto* ended = message.get_if<messages::CrossingEnded>()) {
      if (s.previews) {
        s.previews->remove_preview(m.from, ended->preview);
        s.send_preview_strips();
      }
      return {};
    }
    if (const auto* can = message.get_if<messages::CanInsert>()) {
      bool changed = false;
      if (!can->can_insert) {
        changed = s.sender.cannot_insert.insert(m.from).second;
        if (changed) s.end_attempts_of_member(m.from, Clock::now());
      } else if (auto it = s.sender.cannot_insert.find(m.from);
                 it != s.sender.cannot_insert.end()) {
        s.sender.cannot_insert.erase(it);
        changed = true;
      }
      if (!changed) return {};
      auto left = leave_refusing_node();
      s.publish_status();
      return left;
    }
    if (message.get_if<messages::Reserved8>() || message.get_if<messages::CopyNotice>() ||
        message.get_if<messages::CopyOwner>())
      return {};  // the clipboard relay's
    if (const auto* query = message.get_if<messages::FocusQuery>()) {
      std::optional<messages::ScreenPoint> pointer;
      const auto& lease = s.lease.current;
      if (lease && lease->epoch == query->epoch && lease->input_source == query->input_source &&
          lease->focus_node == s.node_id)
        pointer = s.focus_node.focus_position();
      send_focus_report(s.sender, m.from, query->epoch, query->input_source, std::move(pointer));
      return {};
    }
    if (message.get_if<messages::FocusReport>()) return {};  // answers Recovery waits for
    if (auto adoption = s.lease.apply_message(s.sender, m.from, message, s.topology)) {
      coordinate_focus(*adoption, message, m.from);
      claim_free_lease();
      return {};
    }
    if (!s.lease.current) {
      // A member's capture report can decide the election: the rules are asked again on every
      // message while no lease exists, instead of polling them.
      claim_free_lease();
      return {};
    }
    if (m.from != s.lease.current->input_source) return {};
    if (is_attempt_message(message)) {
      if (s.portals)
        portals::drive::apply_portal_message(*s.portals, s.topology, m.from, message, Clock::now());
      return {};
    }
    if (auto applied = s.focus_node.apply_remote_input(message, s.topology); !applied) {
      log::warn(targets::coordination, texts::remote_input_failed,
                {log::field("error", applied.error())});
      s.focus_node.end_and_show_cursor();
    }
    return {};
  }

  Outcome<> on_view(const mesh::ReplicaView& view) {
    InputSource& s = *s_;
    s.apply_clipboard_policy(view);
    if (s.lease.current && s.replica->is_alone() &&
        std::none_of(view.members.begin(), view.members.end(), [&](const mesh::Member& m) {
          return !m.removed && m.node_id == s.lease.current->input_source;
        }))
      reset_lease();
    auto prepared = routing::prepared_topology(view.topology, s.node_id);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (prepared->screens == s.topology.screens) return {};
    Topology previous = std::exchange(s.topology, std::move(*prepared));
    ++s.topology_changes;
    s.end_all_attempts(Clock::now());
    s.chord = ChordState::Armed;
    s.hop.remap(previous, s.topology);
    if (s.holding()) {
      const Screen* focused = s.topology.screen(s.hop.focused_screen);
      if (focused != nullptr && focused->node_id == s.hop.focused_node && !s.focus_is_local()) {
        const Point p = focused->clamp_point(s.hop.position.x, s.hop.position.y);
        if (p != s.hop.position) s.hop.pending_pointer = true;
        s.hop.position = p;
      } else if (focused == nullptr) {
        // A focused Screen that left the Topology gives Focus back to this Node's own Screen.
        log::warn(targets::input_source, texts::focus_screen_lost,
                  {log::field("screen", s.hop.focused_screen)});
        if (auto back = return_focus(); !back) return back;
      } else if (focused->node_id != s.hop.focused_node) {
        if (auto back = return_focus(); !back) return back;
      }
    } else if (s.focus_node.focused_screen &&
               s.topology.screen(*s.focus_node.focused_screen) == nullptr) {
      // Remote Focus on a Screen that is gone ends here; the Input source moves it on.
      log::warn(targets::input_source, texts::focus_screen_lost,
                {log::field("screen", *s.focus_node.focused_screen)});
      s.focus_node.focused_screen.reset();
      s.focus_node.end_and_show_cursor();
    } else if (auto placed = s.focus_node.place_focus(s.lease.current, s.lease.current, s.topology,
                                                      s.accepts_insertion);
               !placed) {
      log::warn(targets::coordination, texts::place_after_topology_failed,
                {log::field("error", placed.error())});
    }
    if (auto left = leave_refusing_node(); !left) return left;
    claim_free_lease();
    return {};
  }

  Outcome<> on_local(const LocalInput& item) {
    InputSource& s = *s_;
    const auto* jump = std::get_if<platform::captured::Hop>(&item.event);
    const bool fresh = jump != nullptr && s.lease.current &&
                       s.lease.current->input_source == s.node_id && s.hop.held_buttons.empty();
    if (!admit(item.at, fresh)) {
      if (fresh) s.queued_hop = jump->hop.entry;
      return {};
    }
    return apply_local_input(item.event);
  }

  asio::awaitable<void> on_lease_deadline() {
    InputSource& s = *s_;
    s.hop.flush_pointer(s.sender);
    s.sync_focus();
    if (s.focus_is_local() && s.capture) {
      auto suppressing = s.capture->suppress(true);
      if (co_await std::move(suppressing)) s.suppressed = true;
    }
    s.end_all_attempts(Clock::now());
    const std::optional<Focus> previous = s.lease.current;
    if (auto offered = s.lease.begin_handover(s.sender)) {
      s.lease.set_current(*offered, false);
      s.input_source_since.reset();
      place_focus(previous);
    }
    s.own_display_plan.reset();
  }

  // ---- end of pass and stop

  std::expected<void, HopError> end_of_pass(Outcome<> handled) {
    InputSource& s = *s_;
    if (!handled) {
      log::warn(targets::input_source, texts::route_failed, {log::field("error", handled.error())});
      if (s.holding()) {
        if (auto back = return_focus(); !back)
          return std::unexpected(HopError::other(std::move(back.error())));
      }
    }
    s.sync_focus();
    if (s.queued_hop && s.holding()) {
      const Point point = *std::exchange(s.queued_hop, std::nullopt);
      if (s.hop.held_buttons.empty()) {
        if (auto driven = drive_hop(point); !driven)
          log::warn(targets::input_source, texts::queued_hop_failed,
                    {log::field("error", driven.error())});
      }
    }
    return {};
  }

  asio::awaitable<std::expected<void, HopError>> stop_steps() {
    InputSource& s = *s_;
    forwarder_.abort();
    if (s.previews) {
      s.previews->expire(TimePoint::max());
      s.send_preview_strips();
    }
    s.focus_node.end_and_show_cursor();
    if (s.capture) {
      auto passing = s.capture->suppress(false);
      (void)co_await std::move(passing);
      auto releasing = s.capture->release(std::nullopt);
      (void)co_await std::move(releasing);
    }
    co_return std::expected<void, HopError>{};
  }

  // ---- the steps of Focus coordination this loop needs (until Focus coordination lands)

  // Admission: only input under this Node's own settled lease is routed; without a lease one is
  // claimed when the rules allow, and another holder is asked for it once.
  bool admit(TimePoint at, bool fresh) {
    InputSource& s = *s_;
    if (!s.capture_running()) return false;
    if (!fresh && s.input_source_since && at < *s.input_source_since) return false;
    if (!s.lease.current) {
      claim_free_lease();
      return false;
    }
    if (s.lease.current->input_source == s.node_id && !s.holding()) return false;
    return s.lease.request(s.sender);
  }

  Outcome<> apply_local_input(const platform::CapturedEvent& event) {
    InputSource& s = *s_;
    if (!s.sender.is_reachable(s.hop.focused_node)) return return_focus();
    if (const auto* key = std::get_if<platform::captured::Key>(&event)) {
      send_key(s.sender, s.hop, s.layout_toggle, s.chord, *key);
      return {};
    }
    if (const auto* action = std::get_if<platform::captured::Action>(&event)) {
      if (!s.focus_is_local()) s.hop.send_pointer_action(s.sender, action->action);
      return {};
    }
    if (const auto* jump = std::get_if<platform::captured::Hop>(&event))
      return drive_hop(jump->hop.entry);
    const auto& motion = std::get<platform::captured::Motion>(event);
    const Screen* focused = s.topology.screen(s.hop.focused_screen);
    if (focused == nullptr) return return_focus();
    Point next = s.hop.position;
    if (s.focus_is_local()) {
      auto mapped =
          focused->point_from_display(motion.position.x, motion.position.y, motion.delta.x,
                                      motion.delta.y, motion.display, true);
      if (!mapped) return {};
      next = mapped->point;
    } else {
      const Point band = focused->display_band();
      next = Point{next.x + motion.delta.x * band.x, next.y + motion.delta.y * band.y};
    }
    return drive_hop(next);
  }

  // The pointer moves to `point` on the focused Screen; motion across its edges waits for Hop
  // driving, so the point stays inside.
  Outcome<> drive_hop(Point point) {
    InputSource& s = *s_;
    const Screen* focused = s.topology.screen(s.hop.focused_screen);
    if (focused == nullptr) return return_focus();
    const Point p = focused->clamp_point(point.x, point.y);
    if (p == s.hop.position) return {};
    s.hop.position = p;
    if (s.focus_is_local()) {
      s.hop.last_local_position = p;
    } else {
      s.hop.pending_pointer = true;
    }
    return {};
  }

  Outcome<> return_focus() {
    InputSource& s = *s_;
    log::info(targets::coordination, returning_focus,
              {log::field("focus_node", s.hop.focused_node), log::field("local_node", s.node_id)});
    s.end_all_attempts(Clock::now());
    s.chord = ChordState::Armed;
    auto home = s.hop.home_screen(s.topology, s.sender);
    if (!home) return std::unexpected(std::move(home.error()));
    const Screen* last = s.topology.screen(s.hop.last_local_screen);
    const Point at =
        last != nullptr && last->id == home->id
            ? home->clamp_point(s.hop.last_local_position.x, s.hop.last_local_position.y)
            : Point{home->x + home->width / 2, home->y + home->height / 2};
    s.hop.set_focus(*home, at.x, at.y);
    s.input->enter_screen(home->id, at.x, at.y);
    s.input->set_focus(true);
    s.input->set_cursor_visible(true);
    s.suppressed.reset();
    s.own_display_plan.reset();
    return {};
  }

  Outcome<> leave_refusing_node() {
    InputSource& s = *s_;
    if (!s.holding() || s.sender.can_take_focus(s.hop.focused_node)) return {};
    return return_focus();
  }

  void reset_lease() {
    InputSource& s = *s_;
    s.lease = InputLease{};
    s.input_source_since.reset();
    s.focus_node.end_and_show_cursor();
    s.own_display_plan.reset();
    s.publish_status();
  }

  void place_focus(const std::optional<Focus>& previous) {
    InputSource& s = *s_;
    if (auto placed =
            s.focus_node.place_focus(previous, s.lease.current, s.topology, s.accepts_insertion);
        !placed)
      log::warn(targets::coordination, texts::place_failed, {log::field("error", placed.error())});
  }

  void coordinate_focus(const LeaseAdoption& adoption, const PeerMessage& message,
                        const std::string& from) {
    InputSource& s = *s_;
    const std::optional<Focus> previous = s.lease.current;
    if (message.get_if<messages::Focus>() && (!previous || stronger(adoption.record, *previous)))
      s.sender.broadcast(messages::Focus{adoption.record});
    s.lease.set_current(adoption.record, adoption.settled);
    if (message.get_if<messages::LeaseHandover>())
      s.sender.send_to_node(from, messages::LeaseAck{adoption.record.epoch});
    if (adoption.record.input_source != s.node_id || !adoption.settled) {
      if (s.holding()) s.end_all_attempts(Clock::now());
      s.input_source_since.reset();
    }
    place_focus(previous);
    s.begin_holding();
  }

  void claim_free_lease() {
    InputSource& s = *s_;
    if (s.lease.current ||
        !s.lease.should_claim(s.sender, s.replica->view()->members, s.capture_running()))
      return;
    s.adopt_system_pointer();
    const Focus record = s.hop.focus_record(1);
    const std::optional<Focus> previous = s.lease.current;
    s.lease.set_current(record, true);
    s.sender.broadcast(messages::Focus{record});
    place_focus(previous);
    s.begin_holding();
  }

  std::shared_ptr<InputSource> s_;
  LoopInputs in_;
  async::Receiver<CapturedItem> captured_;
  async::Task forwarder_;
  async::Interval flush_;
  async::Interval portal_tick_;
  async::Interval retry_;
  Deadline lease_deadline_;
  Deadline preview_expiry_;
  bool previews_open_ = true;
  bool captured_open_ = true;
  bool desktop_open_ = true;
};

}  // namespace

asio::awaitable<std::expected<void, HopError>> input_source::run(std::shared_ptr<InputSource> state,
                                                                 LoopInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  Loop loop(std::move(state), std::move(inputs), executor);
  auto running = loop.run();
  co_return co_await std::move(running);
}

}  // namespace quillmere::node
