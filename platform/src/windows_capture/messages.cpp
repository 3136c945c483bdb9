#include "windows_capture/messages.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows_input.hpp"

namespace quillmere::platform::windows_capture {

namespace {

constexpr std::string_view messages_target = "quillmere_platform::windows_capture::messages";

thread_local InputSystem* worker_system = nullptr;

// A coordinate as the system's 32-bit point: truncated toward zero into range, NaN as 0.
std::int32_t to_int32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::trunc(v),
                                              double{std::numeric_limits<std::int32_t>::min()},
                                              double{std::numeric_limits<std::int32_t>::max()}));
}

std::int16_t high_word(std::uint32_t v) { return static_cast<std::int16_t>(v >> 16); }

// The Raw Input record of a mouse: 24 bytes of header, then RAWMOUSE.
constexpr std::size_t raw_size = 48;
constexpr std::uint32_t raw_header_size = 24;

template <class T>
T read(const std::byte* p, std::size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof(T));
  return v;
}

void read_raw_input(InputSystem& system, std::intptr_t lparam) {
  auto fail = [](std::string_view text) {
    TrackingState::with([&](TrackingState& s) { s.record_failure(text); });
  };
  std::array<std::byte, raw_size> raw{};
  const std::int32_t size = system.raw_input_data(lparam, raw, raw_header_size);
  if (size == -1) return fail(failure_texts::raw_input);
  if (size != static_cast<std::int32_t>(raw_size)) return;
  const auto type = read<std::uint32_t>(raw.data(), 0);
  const auto flags = read<std::uint16_t>(raw.data(), 24);
  const auto last_x = read<std::int32_t>(raw.data(), 36);
  const auto last_y = read<std::int32_t>(raw.data(), 40);
  const auto extra = read<std::uint32_t>(raw.data(), 44);
  constexpr std::uint32_t rim_type_mouse = 0;
  constexpr std::uint16_t mouse_move_absolute = 0x1;
  // Not the user's own relative motion: our insertions, absolute moves (which carry no delta), and
  // reports that moved nothing.
  if (type != rim_type_mouse || extra == injection_tag || (flags & mouse_move_absolute) ||
      (last_x == 0 && last_y == 0)) {
    return;
  }
  const domain::Point delta{static_cast<double>(last_x), static_cast<double>(last_y)};

  std::optional<domain::Point> position = TrackingState::with([](TrackingState& s) {
                                            return s.take_last_hook_point();
                                          }).value_or(std::nullopt);
  if (!position) {
    const SystemResult<IntPoint> cursor = system.physical_cursor_pos();
    if (!cursor) return fail(failure_texts::cursor_position);
    position = domain::Point{static_cast<double>(cursor->x), static_cast<double>(cursor->y)};
  }
  const IntPoint at{to_int32(position->x), to_int32(position->y)};
  std::optional<SystemResult<IntRect>> kept =
      TrackingState::with([&](TrackingState& s) { return s.monitor_near(at); });
  const SystemResult<IntRect> monitor = kept ? std::move(*kept) : system.monitor_rect_near(at);
  if (!monitor) return fail(failure_texts::display_bounds);
  const domain::DesktopRect display = desktop_rect(*monitor);
  TrackingState::with([&](TrackingState& s) { s.raw_motion(display, *position, delta); });
}

}  // namespace

void set_worker_system(InputSystem* system) { worker_system = system; }

std::optional<PointerAction> mouse_action(std::uintptr_t message, std::uint32_t mouse_data) {
  using pointer_action::Button;
  using pointer_action::Scroll;
  switch (message) {
    case 0x201:
      return Button{MouseButton::Left, true};
    case 0x202:
      return Button{MouseButton::Left, false};
    case 0x204:
      return Button{MouseButton::Right, true};
    case 0x205:
      return Button{MouseButton::Right, false};
    case 0x207:
      return Button{MouseButton::Middle, true};
    case 0x208:
      return Button{MouseButton::Middle, false};
    case 0x20B:
    case 0x20C: {
      const std::uint16_t which = static_cast<std::uint16_t>(mouse_data >> 16);
      if (which != 1 && which != 2) return std::nullopt;
      return Button{which == 1 ? MouseButton::Back : MouseButton::Forward, message == 0x20B};
    }
    case 0x20A:
      return Scroll{0, high_word(mouse_data)};
    case 0x20E:
      return Scroll{high_word(mouse_data), 0};
    default:
      return std::nullopt;
  }
}

std::intptr_t mouse_hook_proc(int code, std::uintptr_t wparam, std::intptr_t lparam) noexcept {
  InputSystem& system = *worker_system;
  if (code != 0) return system.call_next_hook(code, wparam, lparam);
  const auto& data = *reinterpret_cast<const MouseHookData*>(lparam);
  const std::optional<PointerAction> action = mouse_action(wparam, data.mouse_data);
  const bool injected = (data.flags & 0x1) != 0;  // LLMHF_INJECTED
  const domain::Point point{static_cast<double>(data.point.x), static_cast<double>(data.point.y)};
  const std::optional<PointerDecision> decision = TrackingState::with(
      [&](TrackingState& s) { return s.pointer_decision(point, action, injected, data.time); });
  if (!decision || decision->kind == PointerDecision::Kind::Pass) {
    return system.call_next_hook(code, wparam, lparam);
  }
  if (decision->kind == PointerDecision::Kind::Place) {
    const IntPoint to{to_int32(std::floor(decision->place.x)),
                      to_int32(std::floor(decision->place.y))};
    const SystemResult<> placed = system.set_physical_cursor_pos(to);
    if (!placed) {
      base::log::debug(messages_target, "could not place the Windows cursor",
                       {base::log::field("error", placed.error().text)});
    }
    TrackingState::with([&](TrackingState& s) { s.placement_done(placed.has_value()); });
  }
  return 1;
}

std::intptr_t keyboard_hook_proc(int code, std::uintptr_t wparam, std::intptr_t lparam) noexcept {
  InputSystem& system = *worker_system;
  if (code != 0 || !TrackingState::available()) return system.call_next_hook(code, wparam, lparam);
  const auto& data = *reinterpret_cast<const KeyboardHookData*>(lparam);
  const bool extended = (data.flags & 0x01) != 0;  // LLKHF_EXTENDED
  const bool pressed = (data.flags & 0x80) == 0;   // LLKHF_UP
  const bool injected = (data.flags & 0x10) != 0;  // LLKHF_INJECTED
  const std::optional<KeyDecision> decision = TrackingState::with([&](TrackingState& s) {
    return s.key_decision(data.scan_code, extended, pressed, injected);
  });
  if (decision == KeyDecision::Swallow) return 1;
  return system.call_next_hook(code, wparam, lparam);
}

std::intptr_t raw_mouse_window_proc(WindowHandle window, std::uint32_t message,
                                    std::uintptr_t wparam, std::intptr_t lparam) noexcept {
  InputSystem& system = *worker_system;
  if (message == win32_values::wm_input) {
    // While the walk is on and input is local, motion comes from the mouse hook instead. Where
    // swallowed moves leave the cursor behind, Raw Input only gives the distance of the hook's
    // point from the cursor, so held motion comes from the hook too: a move the hook drops as
    // late is then not counted here after all.
    const bool hook_measures = system.swallowed_moves_leave_cursor_behind();
    const bool counts = TrackingState::with([&](TrackingState& s) {
                          return s.held() ? !hook_measures : !s.walk();
                        }).value_or(true);
    if (counts) read_raw_input(system, lparam);
  }
  return system.default_window_procedure(window, message, wparam, lparam);
}

}  // namespace quillmere::platform::windows_capture
