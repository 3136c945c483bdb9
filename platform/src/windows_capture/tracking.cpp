#include "quillmere/platform/windows_capture/tracking.hpp"

#include "quillmere/platform/key_codes.hpp"

namespace quillmere::platform::windows_capture {

namespace {

// The two key slots of each modifier bit.
struct ModifierSlots {
  std::size_t left;
  std::size_t right;
  std::uint32_t bit;
};
constexpr std::array<ModifierSlots, 4> modifier_slots{{
    {0x01D, 0x11D, modifier::control},
    {0x02A, 0x036, modifier::shift},
    {0x038, 0x138, modifier::alt},
    {0x15B, 0x15C, modifier::meta},
}};

constexpr std::size_t delete_slot = 0x153;  // the extended Delete key
constexpr std::size_t l_slot = 0x026;

std::uint64_t motion_time() { return base::clock::now_ns() + 1; }

}  // namespace

namespace detail {
// The hooks are plain callbacks on the worker's own thread: they find their state here.
TrackingSlot& tracking_slot() {
  thread_local TrackingSlot slot;
  return slot;
}
}  // namespace detail

Route route(bool suppressed, bool grabbed, Slot slot, std::uint64_t epoch, bool pressed) {
  if (slot.state == SlotState::Up || slot.state == SlotState::Passed) return Route{false, false};
  if (suppressed || grabbed) {
    if (slot.state == SlotState::Local) return Route{pressed, false};
    const bool current = slot.epoch == epoch;
    return Route{true, current};
  }
  if (slot.state == SlotState::Local) return Route{false, true};
  return Route{true, false};
}

domain::DesktopRect desktop_rect(const IntRect& rect) {
  return domain::DesktopRect{static_cast<double>(rect.left), static_cast<double>(rect.top),
                             static_cast<double>(rect.right) - static_cast<double>(rect.left),
                             static_cast<double>(rect.bottom) - static_cast<double>(rect.top)};
}

std::optional<std::vector<domain::DesktopRect>> read_monitors(InputSystem& system) {
  SystemResult<std::vector<IntRect>> monitors = system.monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  std::vector<domain::DesktopRect> rects;
  rects.reserve(monitors->size());
  for (const IntRect& rect : *monitors) rects.push_back(desktop_rect(rect));
  return rects;
}

TrackingState::TrackingState(EventSender events, InputSystem& system)
    : events_(std::move(events)), system_(&system) {}

void TrackingState::install(EventSender events, InputSystem& system) {
  detail::TrackingSlot& slot = detail::tracking_slot();
  delete std::exchange(slot.state, nullptr);
  slot.state = new TrackingState(std::move(events), system);
}

void TrackingState::remove() {
  detail::TrackingSlot& slot = detail::tracking_slot();
  if (!slot.taken) delete std::exchange(slot.state, nullptr);
}

bool TrackingState::available() {
  const detail::TrackingSlot& slot = detail::tracking_slot();
  return slot.state && !slot.taken;
}

void TrackingState::mark_key_down(std::size_t slot) {
  if (slot < keys_.size()) keys_[slot].state = SlotState::Local;
}

std::optional<domain::Point> TrackingState::take_last_hook_point() {
  return std::exchange(last_hook_point_, std::nullopt);
}

bool TrackingState::grab() {
  // Not while a button is down: its release must reach the program that got its press.
  for (const Slot& button : buttons_) {
    if (button.state != SlotState::Up) return false;
  }
  if (!suppressed_ && !grabbed_) ++epoch_;
  grabbed_ = true;
  last_hook_point_.reset();
  held_point_.reset();
  return true;
}

void TrackingState::release(bool place) {
  if (place || grabbed_) ++epoch_;
  grabbed_ = false;
  last_hook_point_.reset();
  held_point_.reset();
}

void TrackingState::suppress(bool on) {
  const bool before = held();
  suppressed_ = on;
  if (held() != before) {
    ++epoch_;
    last_hook_point_.reset();
    held_point_.reset();
  }
}

bool TrackingState::set_layout(std::vector<domain::DesktopRect> monitors, OwnDisplaysMode mode) {
  walk_ = mode.kind != domain::PointerMode::Kind::System;
  displays_ = std::move(monitors);
  domain::pointer_motion::set_layout(motion_, std::move(mode));
  return true;
}

void TrackingState::restart_timing() {
  motion_.hold_until = motion_time();
  motion_.hopped = false;
  motion_.last.reset();
}

void TrackingState::refresh_displays() {
  if (!walk_) return;
  if (std::optional<std::vector<domain::DesktopRect>> monitors = read_monitors(*system_)) {
    displays_ = std::move(*monitors);
  }
}

std::uint32_t TrackingState::modifiers() const {
  std::uint32_t bits = 0;
  for (const ModifierSlots& m : modifier_slots) {
    if (keys_[m.left].state != SlotState::Up || keys_[m.right].state != SlotState::Up) {
      bits |= m.bit;
    }
  }
  return bits;
}

bool TrackingState::send(CapturedEvent input) {
  if (!active_ || failure_) return false;
  // A hook must never wait: a full queue ends the capture with its failure instead.
  if (!events_.try_send(CaptureEvent{epoch_, std::move(input), base::clock::Clock::now()})) {
    failure_ = failure_texts::queue_full;
    return false;
  }
  return true;
}

Slot TrackingState::press_or_release(Slot& slot, bool pressed) {
  if (pressed) {
    if (slot.state == SlotState::Up) {
      slot = Slot{held() ? SlotState::Held : SlotState::Local, epoch_};
    }
    return slot;
  }
  return std::exchange(slot, Slot{});
}

template <class Input>
bool TrackingState::routed_swallow(Slot slot, bool pressed, const std::optional<Input>& input) {
  const Route r = route(suppressed_, grabbed_, slot, epoch_, pressed);
  if (r.send && input) {
    const bool sent = send(*input);
    // A held change that could not be sent goes to Windows rather than nowhere.
    if (!sent && r.swallow) return false;
  }
  return r.swallow;
}

PointerDecision TrackingState::pointer_decision(domain::Point point,
                                                std::optional<PointerAction> action, bool injected,
                                                std::uint32_t time) {
  constexpr PointerDecision pass{PointerDecision::Kind::Pass, {}};
  constexpr PointerDecision swallow{PointerDecision::Kind::Swallow, {}};
  if (injected || !active_ || failure_) return pass;
  // A move that comes in late would take the cursor back to where the pointer was before newer
  // moves or a placement: swallowed, it neither moves the cursor nor counts as motion. Motion
  // is measured from the cursor, so none of the pointer's way is lost.
  if (!action && stale_move(time)) return swallow;
  if (!held()) last_hook_point_ = point;

  if (action) {
    if (const auto* button = std::get_if<pointer_action::Button>(&*action)) {
      Slot& slot = buttons_[static_cast<std::size_t>(button->button)];
      const Slot used = press_or_release(slot, button->pressed);
      return routed_swallow(used, button->pressed, std::optional(captured::Action{*action}))
                 ? swallow
                 : pass;
    }
    if (std::holds_alternative<pointer_action::Scroll>(*action)) {
      send(captured::Action{*action});
      return held() ? swallow : pass;
    }
  }

  if (held()) {
    if (!action && system_->swallowed_moves_leave_cursor_behind()) held_move(point);
    return swallow;
  }
  if (!walk_) return pass;
  SystemResult<IntPoint> cursor_read = system_->physical_cursor_pos();
  if (!cursor_read) return pass;
  const domain::Point cursor{static_cast<double>(cursor_read->x),
                             static_cast<double>(cursor_read->y)};
  Evaluation e = evaluate(motion_time(), cursor, point);
  switch (e.kind) {
    case Evaluation::Kind::Local:
      send(captured::Motion{e.position, e.delta, e.display});
      return pass;
    case Evaluation::Kind::Moved:
      send(captured::Motion{e.position, e.delta, e.display});
      return swallow;
    case Evaluation::Kind::Hop: {
      const domain::Point place = e.hop->cursor;
      pending_hop_ = PendingHop{std::move(*e.hop), e.display, e.position, e.delta};
      return PointerDecision{PointerDecision::Kind::Place, place};
    }
    case Evaluation::Kind::Blocked:
      return swallow;
    case Evaluation::Kind::Nothing:
      return pass;
  }
  return pass;
}

TrackingState::Evaluation TrackingState::evaluate(std::uint64_t t, domain::Point cursor,
                                                  domain::Point point) {
  using Kind = Evaluation::Kind;
  if (!walk_) return Evaluation{};
  const domain::Point delta{point.x - cursor.x, point.y - cursor.y};
  if (delta.x == 0.0 && delta.y == 0.0) return Evaluation{};
  domain::MotionStep step =
      domain::pointer_motion::step(motion_, t, displays_, point, delta, false);
  switch (step.kind) {
    case domain::MotionStep::Kind::Pass: {
      const std::optional<domain::DesktopRect> display =
          domain::pointer_motion::display_at(displays_, point);
      if (!display) return Evaluation{};
      return Evaluation{Kind::Local, *display, point, delta, std::nullopt};
    }
    case domain::MotionStep::Kind::MoveTo: {
      const std::optional<domain::DesktopRect> display =
          domain::pointer_motion::display_at(displays_, step.position);
      if (!display) return Evaluation{Kind::Blocked, {}, {}, {}, std::nullopt};
      return Evaluation{Kind::Moved, *display, step.position, delta, std::nullopt};
    }
    case domain::MotionStep::Kind::Hop: {
      const domain::Point position =
          domain::pointer_motion::keep_on_display(displays_, point, delta).value_or(point);
      const std::optional<domain::DesktopRect> display =
          domain::pointer_motion::display_at(displays_, position);
      if (!display || !step.hop) return Evaluation{Kind::Blocked, {}, {}, {}, std::nullopt};
      return Evaluation{Kind::Hop, *display, position, delta, std::move(step.hop)};
    }
    case domain::MotionStep::Kind::Suppressed:
      return Evaluation{Kind::Blocked, {}, {}, {}, std::nullopt};
  }
  return Evaluation{};
}

bool TrackingState::stale_move(std::uint32_t time) {
  if (!system_->moves_can_arrive_late()) return false;
  // The tick clock wraps after 49.7 days: compared as a signed distance.
  if (newest_move_ && static_cast<std::int32_t>(time - *newest_move_) < 0) return true;
  newest_move_ = time;
  return false;
}

void TrackingState::cursor_placed() {
  // The system moves its pointer to the placed cursor: every move made before is out of date.
  if (system_->moves_can_arrive_late()) newest_move_ = system_->tick_count();
}

void TrackingState::held_move(domain::Point point) {
  domain::Point from;
  if (held_point_) {
    from = *held_point_;
  } else {
    // The first held move is measured from where the hold left the cursor.
    const SystemResult<IntPoint> cursor = system_->physical_cursor_pos();
    if (!cursor) {
      record_failure(failure_texts::cursor_position);
      return;
    }
    from = domain::Point{static_cast<double>(cursor->x), static_cast<double>(cursor->y)};
  }
  held_point_ = point;
  const domain::Point delta{point.x - from.x, point.y - from.y};
  if (delta.x == 0.0 && delta.y == 0.0) return;
  const SystemResult<IntRect> monitor = monitor_near(
      IntPoint{static_cast<std::int32_t>(point.x), static_cast<std::int32_t>(point.y)});
  if (!monitor) {
    record_failure(failure_texts::display_bounds);
    return;
  }
  send(captured::Motion{point, delta, desktop_rect(*monitor)});
}

SystemResult<IntRect> TrackingState::monitor_near(IntPoint point) {
  const std::optional<std::uint64_t> changes = system_->display_changes();
  if (changes && kept_monitor_ && kept_monitor_->changes == *changes) {
    const IntRect& r = kept_monitor_->rect;
    if (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom) return r;
  }
  SystemResult<IntRect> read = system_->monitor_rect_near(point);
  if (read && changes) {
    kept_monitor_ = KeptMonitor{*changes, *read};
  } else {
    kept_monitor_.reset();
  }
  return read;
}

void TrackingState::placement_done(bool placed) {
  restart_timing();
  last_hook_point_.reset();
  held_point_.reset();
  if (placed) cursor_placed();
  std::optional<PendingHop> pending = std::exchange(pending_hop_, std::nullopt);
  if (!pending || !placed) return;
  send(captured::Hop{pending->position, pending->delta, pending->display, std::move(pending->hop)});
}

void TrackingState::raw_motion(domain::DesktopRect display, domain::Point position,
                               domain::Point delta) {
  send(captured::Motion{position, delta, display});
}

KeyDecision TrackingState::key_decision(std::uint32_t scan_code, bool extended, bool pressed,
                                        bool injected) {
  if (injected || !active_ || failure_) return KeyDecision::Pass;
  const std::size_t i = key_slot(scan_code, extended);
  auto down = [&](std::size_t s) { return keys_[s].state != SlotState::Up; };
  // Ctrl+Alt+Delete and Win+L belong to Windows (the secure attention sequence, the lock): they
  // always reach it, even while input is held for another screen.
  const bool chord =
      pressed &&
      ((i == delete_slot && (down(0x01D) || down(0x11D)) && (down(0x038) || down(0x138))) ||
       (i == l_slot && (down(0x15B) || down(0x15C))));
  Slot& slot = keys_[i];
  if (chord || slot.state == SlotState::Passed) {
    slot = pressed ? Slot{SlotState::Passed, slot.epoch} : Slot{};
    return KeyDecision::Pass;
  }
  const Slot used = press_or_release(slot, pressed);
  std::optional<captured::Key> input;
  if (std::optional<std::uint16_t> usage =
          usage_for_scan_code(static_cast<std::uint8_t>(scan_code & 0xFF), extended)) {
    input = captured::Key{*usage, pressed, modifiers()};
  }
  return routed_swallow(used, pressed, input) ? KeyDecision::Swallow : KeyDecision::Pass;
}

void TrackingState::record_failure(std::string_view text) { failure_ = text; }

}  // namespace quillmere::platform::windows_capture
