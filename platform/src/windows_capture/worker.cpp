#include "quillmere/platform/windows_capture/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <system_error>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows_input.hpp"
#include "windows_capture/messages.hpp"

namespace quillmere::platform::windows_capture {

namespace {

constexpr std::string_view secure_target = "quillmere_secure_desktop";
constexpr std::string_view worker_target = "quillmere_platform::windows_capture::worker";

constexpr auto check_period = std::chrono::milliseconds(50);
// With nothing to handle for a check period, and a switch of the input desktop waking the loop
// by itself but no word of session changes, the checks wait this long.
constexpr auto idle_check_period = std::chrono::seconds(2);
// With both watched, an idle worker checks nothing: a switch, a session change, input or a
// command wakes it, and a wake-up from idle checks first. Only a program that moves the cursor
// does so without telling anyone; the owner's point is read again this often.
constexpr auto cursor_period = std::chrono::seconds(30);
// A burst of messages is handled this many at a time, so that commands and the desktop check
// still get their turn.
constexpr int messages_per_pass = 64;

using Steady = std::chrono::steady_clock;

// Set by a switch of the input desktop, on the worker thread; the loop checks the desktop next.
// (A session change comes as a message to the Raw Input window: like any message that wakes an
// idle loop, it is followed by a check.)
thread_local bool desktop_changed = false;
void note_desktop_change() { desktop_changed = true; }

struct CaptureDesktop {
  DesktopHandle desktop = 0;
  std::uint32_t session = 0;
};

std::string with_error(std::string_view text, const SystemError& error) {
  return fmt::format(fmt::runtime(text), error.text);
}

// The desktop's session is the active console's and the desktop still receives input.
bool still_on_console(InputSystem& system, const CaptureDesktop& d) {
  if (d.session != system.active_console_session()) return false;
  return desktop_receives_input(system, d.desktop);
}

std::expected<CaptureDesktop, std::string> check_capture_desktop(InputSystem& system) {
  const std::string needs_default(worker_texts::needs_default_desktop);
  const SystemResult<std::uint32_t> session = system.process_session_id();
  if (!session) {
    return std::unexpected(
        with_error("Could not identify the Windows console session: {}", session.error()));
  }
  if (*session != system.active_console_session()) return std::unexpected(needs_default);
  const SystemResult<DesktopHandle> desktop =
      system.open_input_desktop(win32_values::desktop_capture_access);
  if (!desktop) return std::unexpected(needs_default);
  const CaptureDesktop d{*desktop, *session};
  const SystemResult<std::u16string> name = system.desktop_name(d.desktop);
  if (!still_on_console(system, d) || !name || !is_default_desktop(*name)) {
    system.close_desktop(d.desktop);
    return std::unexpected(needs_default);
  }
  return d;
}

// The hooks and the Raw Input window of one worker; taken down in the order Windows expects.
struct CaptureHooks {
  InputSystem& system;
  ModuleHandle module = 0;
  bool class_registered = false;
  WindowHandle window = 0;
  bool raw_input = false;
  HookHandle keyboard = 0;
  HookHandle mouse = 0;
  HookHandle desktop_switches = 0;
  bool sessions = false;

  explicit CaptureHooks(InputSystem& s) : system(s) {}
  ~CaptureHooks() { tear_down(); }
  CaptureHooks(const CaptureHooks&) = delete;
  CaptureHooks& operator=(const CaptureHooks&) = delete;

  std::expected<void, std::string> install() {
    const SystemResult<ModuleHandle> m = system.module_handle();
    if (!m)
      return std::unexpected(
          with_error("Could not find the Windows capture module: {}", m.error()));
    module = *m;
    if (SystemResult<> r =
            system.register_window_class(worker_texts::window_class, raw_mouse_window_proc, module);
        !r) {
      return std::unexpected(with_error("Could not register the Raw Input window: {}", r.error()));
    }
    class_registered = true;
    const SystemResult<WindowHandle> w =
        system.create_message_window(worker_texts::window_class, module);
    if (!w)
      return std::unexpected(with_error("Could not create the Raw Input window: {}", w.error()));
    window = *w;
    if (SystemResult<> r = system.register_raw_input(1, 2, win32_values::raw_input_sink, window);
        !r) {
      return std::unexpected(
          with_error("Could not register Windows mouse Raw Input: {}", r.error()));
    }
    raw_input = true;
    const SystemResult<HookHandle> k =
        system.set_windows_hook(win32_values::hook_keyboard_ll, keyboard_hook_proc, module);
    if (!k) {
      return std::unexpected(
          with_error("Could not install the Windows keyboard hook: {}", k.error()));
    }
    keyboard = *k;
    const SystemResult<HookHandle> h =
        system.set_windows_hook(win32_values::hook_mouse_ll, mouse_hook_proc, module);
    if (!h) {
      return std::unexpected(with_error("Could not install the Windows mouse hook: {}", h.error()));
    }
    mouse = *h;
    // Without it the loop checks the desktop every check period, idle or not.
    if (const SystemResult<HookHandle> w = system.watch_desktop_switches(note_desktop_change)) {
      desktop_switches = *w;
    } else {
      base::log::debug(worker_target, "could not watch Windows desktop switches",
                       {base::log::field("error", w.error().text)});
    }
    // Without it an idle loop still checks the desktop every idle check period.
    if (const SystemResult<> s = system.watch_sessions(window)) {
      sessions = true;
    } else {
      base::log::debug(worker_target, "could not watch Windows session changes",
                       {base::log::field("error", s.error().text)});
    }
    return {};
  }

  // Hooks first (from then on nothing reaches the tracking state), then the window.
  void tear_down() {
    if (desktop_switches != 0) system.unwatch_desktop_switches(std::exchange(desktop_switches, 0));
    if (keyboard != 0) system.unhook(std::exchange(keyboard, 0));
    if (mouse != 0) system.unhook(std::exchange(mouse, 0));
    if (std::exchange(raw_input, false)) {
      (void)system.register_raw_input(1, 2, win32_values::raw_input_remove, 0);
    }
    if (std::exchange(sessions, false)) system.unwatch_sessions(window);
    if (window != 0) system.destroy_window(std::exchange(window, 0));
    if (std::exchange(class_registered, false)) {
      system.unregister_window_class(worker_texts::window_class, module);
    }
  }
};

// Modifier keys that may already be down when the worker starts, and their key slots. They are
// marked down, so that the releases the hooks will see match a press.
constexpr std::array<std::pair<int, std::size_t>, 8> modifier_keys{{
    {0xA2, 0x01D},
    {0xA3, 0x11D},
    {0xA0, 0x02A},
    {0xA1, 0x036},
    {0xA4, 0x038},
    {0xA5, 0x138},
    {0x5B, 0x15B},
    {0x5C, 0x15C},
}};

bool key_down(InputSystem& system, int virtual_key) {
  return (static_cast<std::uint16_t>(system.async_key_state(virtual_key)) & 0x8000) != 0;
}

struct WorkerParts {
  InputSystem& system;
  base::async::Receiver<CaptureCommand> commands;
  EventSender events;
  base::async::Watch<WorkerState> state;
  std::shared_ptr<std::atomic<std::uint64_t>> point;
};

std::uint64_t current_epoch() {
  return TrackingState::with([](TrackingState& s) { return s.epoch(); }).value_or(0);
}

bool carry_out(WorkerParts& parts, command::Grab&) {
  constexpr std::array<int, 5> buttons{0x01, 0x02, 0x04, 0x05, 0x06};
  if (std::any_of(buttons.begin(), buttons.end(),
                  [&](int vk) { return key_down(parts.system, vk); })) {
    return false;
  }
  return TrackingState::with([](TrackingState& s) { return s.grab(); }).value_or(false);
}

bool carry_out(WorkerParts& parts, command::Release& release) {
  TrackingState::with([&](TrackingState& s) { s.release(release.place.has_value()); });
  if (!release.place) return true;
  const Outcome<> moved = insertion::pointer(parts.system, release.place->screen, release.place->x,
                                             release.place->y, pointer_action::Move{});
  if (!moved) {
    base::log::debug(worker_target, "could not place the Windows cursor",
                     {base::log::field("error", moved.error())});
  }
  if (const SystemResult<IntPoint> cursor = parts.system.physical_cursor_pos()) {
    parts.point->store(pack_point(*cursor));
  }
  if (moved) {
    TrackingState::with([](TrackingState& s) {
      s.restart_timing();
      s.cursor_placed();
    });
  }
  return moved.has_value();
}

bool carry_out(WorkerParts&, command::Suppress& suppress) {
  TrackingState::with([&](TrackingState& s) { s.suppress(suppress.on); });
  return true;
}

bool carry_out(WorkerParts& parts, command::OwnDisplays& own) {
  std::optional<std::vector<domain::DesktopRect>> monitors = read_monitors(parts.system);
  if (!monitors) return false;
  return TrackingState::with([&](TrackingState& s) {
           return s.set_layout(std::move(*monitors), std::move(own.mode));
         })
      .value_or(false);
}

// How a running worker ended: normally (nothing) or with its failure text.
using WorkerEnd = std::optional<std::string>;

WorkerEnd message_loop(WorkerParts& parts, const CaptureDesktop& desktop,
                       const CaptureHooks& hooks) {
  InputSystem& system = parts.system;
  const std::string needs_default(worker_texts::needs_default_desktop);
  const bool switches_watched = hooks.desktop_switches != 0;
  Steady::time_point last_check = Steady::now();
  Steady::time_point last_cursor = last_check;
  // The last pass that handled a message or a command: while input flows the desktop is checked
  // every check period; once it stops, only a change (or the idle period) wakes the loop.
  Steady::time_point last_activity = last_check;
  desktop_changed = false;
  // When the desktop and session are checked next; none while only a change calls for it.
  const auto next_check = [&]() -> std::optional<Steady::time_point> {
    if (!switches_watched || Steady::now() - last_activity < check_period) {
      return last_check + check_period;
    }
    if (!hooks.sessions) return last_check + idle_check_period;
    return std::nullopt;
  };
  const auto read_cursor = [&] {
    last_cursor = Steady::now();
    if (const SystemResult<IntPoint> cursor = system.physical_cursor_pos()) {
      parts.point->store(pack_point(*cursor));
    }
  };
  while (true) {
    // 1. The desktop and session, every check period while input flows and after each change;
    // when idle, the cursor alone now and then (another program may have moved it).
    const std::optional<Steady::time_point> check_at = next_check();
    if (std::exchange(desktop_changed, false) || (check_at && Steady::now() >= *check_at)) {
      if (!still_on_console(system, desktop)) return needs_default;
      last_check = Steady::now();
      TrackingState::with([](TrackingState& s) { s.refresh_displays(); });
      read_cursor();
    } else if (!check_at && Steady::now() - last_cursor >= cursor_period) {
      read_cursor();
    }
    // 2. A failure the hooks recorded.
    if (std::optional<std::string_view> failure = TrackingState::with([](TrackingState& s) {
                                                    return s.failure();
                                                  }).value_or(std::nullopt)) {
      return std::string(*failure);
    }
    // 3, 4. One command.
    std::expected<CaptureCommand, base::async::AsyncError> next = parts.commands.try_recv();
    if (!next && next.error() == base::async::AsyncError::Closed) return std::nullopt;
    bool handled = false;
    if (next) {
      if (!still_on_console(system, desktop)) return needs_default;  // the reply is dropped
      const bool accepted =
          std::visit([&](auto& what) { return carry_out(parts, what); }, next->what);
      (void)next->reply.try_send(CommandReply{current_epoch(), accepted});
      handled = true;
    }
    // 5. Messages; the hooks run in here.
    bool woken = false;
    for (int i = 0; i < messages_per_pass && !woken; ++i) {
      const std::optional<ThreadMessage> message = system.peek_message();
      if (!message) break;
      handled = true;
      if (message->message == win32_values::wm_quit) return std::nullopt;
      if (message->window == 0 && message->message == wake_message) {
        woken = true;
        break;
      }
      system.dispatch_message(*message);
    }
    // 6. The cursor position for the owner, after input that may have moved it.
    if (handled) {
      last_activity = Steady::now();
      read_cursor();
    }
    if (woken || desktop_changed) continue;
    // 7. Wait for input, never past the next check (rounded up: a wait that ends early only
    // waits again).
    const Steady::time_point due = next_check().value_or(last_cursor + cursor_period);
    const Steady::time_point now = Steady::now();
    const auto timeout = due <= now ? std::chrono::milliseconds(0)
                                    : std::chrono::ceil<std::chrono::milliseconds>(due - now);
    const Steady::time_point deadline = now + timeout;
    if (const SystemResult<> waited =
            system.wait_for_input(static_cast<std::uint32_t>(timeout.count()));
        !waited) {
      return with_error("The Windows capture message pump failed: {}", waited.error());
    }
    // Woken before the deadline: input or a command is there, and it is checked for as input is.
    if (Steady::now() < deadline) last_activity = Steady::now();
  }
}

// Set-up, loop and teardown of a worker on its desktop; nothing after a normal end.
WorkerEnd run_capture_worker(WorkerParts& parts, const CaptureDesktop& desktop) {
  InputSystem& system = parts.system;
  const std::string needs_default(worker_texts::needs_default_desktop);
  if (SystemResult<> attached = system.set_thread_desktop(desktop.desktop); !attached) {
    return with_error("Could not attach the Windows capture thread: {}", attached.error());
  }
  (void)system.set_per_monitor_dpi_awareness();
  TrackingState::install(parts.events, system);
  set_worker_system(&system);

  CaptureHooks hooks(system);
  if (auto installed = hooks.install(); !installed) return installed.error();
  const SystemResult<IntPoint> cursor = system.physical_cursor_pos();
  if (!cursor || !still_on_console(system, desktop)) return needs_default;
  parts.point->store(pack_point(*cursor));
  TrackingState::with([&](TrackingState& s) {
    for (const auto& [virtual_key, slot] : modifier_keys) {
      if (key_down(system, virtual_key)) s.mark_key_down(slot);
    }
    s.set_active(true);
  });
  parts.state.set(WorkerState{WorkerState::Kind::Running, system.current_thread_id(), {}});
  base::log::debug(secure_target, "Windows capture active on Default");

  WorkerEnd end = message_loop(parts, desktop, hooks);

  TrackingState::with([](TrackingState& s) { s.set_active(false); });
  hooks.tear_down();
  base::log::debug(
      secure_target, "Windows capture inactive",
      {base::log::field("reason", end ? std::string_view(*end) : worker_texts::worker_stopped)});
  return end;
}

void capture_thread_body(WorkerParts parts, std::shared_ptr<DesktopHandle> result) {
  InputSystem& system = parts.system;
  system.set_thread_name(worker_texts::thread_name);
  std::expected<CaptureDesktop, std::string> desktop = check_capture_desktop(system);
  if (!desktop) {
    parts.state.set(WorkerState{WorkerState::Kind::Stopped, 0, desktop.error()});
    return;
  }
  *result = desktop->desktop;
  const WorkerEnd end = run_capture_worker(parts, *desktop);
  // Pending commands go with the receiver, their senders see a closed reply.
  parts.commands.close();
  TrackingState::remove();
  parts.state.set(
      WorkerState{WorkerState::Kind::Stopped, 0, end ? *end : std::string(worker_texts::stopped)});
}

}  // namespace

void wake_capture_worker(InputSystem& system, std::uint32_t thread) {
  (void)system.post_thread_message(thread, wake_message, 0, 0);
}

WindowsCapture::WindowsCapture(std::shared_ptr<InputSystem> system, std::string unavailable)
    : system_(std::move(system)),
      unavailable_(std::move(unavailable)),
      restart_deadline_(base::clock::Clock::now()) {}

WindowsCapture::~WindowsCapture() { stop(); }

void WindowsCapture::start() {
  restart_deadline_ = base::clock::Clock::now() + restart_spacing;
  // The previous worker goes first: two workers at once would both hook the input and the second
  // could not register the Raw Input window's class.
  stop();
  auto [command_tx, command_rx] = base::async::channel<CaptureCommand>();
  auto [event_tx, event_rx] = base::async::bounded_channel<CaptureEvent>(event_capacity);
  base::async::Watch<WorkerState> state(WorkerState{});
  auto point = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto desktop = std::make_shared<DesktopHandle>(0);
  auto worker = std::unique_ptr<Worker>(new Worker{
      std::move(command_tx), state.subscribe(), std::move(event_rx), point, desktop, {}});
  try {
    worker->thread = std::thread(
        capture_thread_body,
        WorkerParts{*system_, std::move(command_rx), std::move(event_tx), std::move(state), point},
        desktop);
  } catch (const std::system_error& e) {
    unavailable_ = fmt::format("Could not start Windows capture: {}", e.code().message());
    return;
  }
  worker_ = std::move(worker);
  last_epoch_ = 0;
}

void WindowsCapture::stop() {
  if (!worker_) return;
  std::unique_ptr<Worker> worker = std::move(worker_);
  worker->commands.reset();
  // Woken, so that it sees its commands closed now rather than after its wait for input.
  if (std::optional<std::uint32_t> thread = worker->state.peek().running_thread()) {
    wake_capture_worker(*system_, *thread);
  }
  if (worker->thread.joinable()) worker->thread.join();
  if (*worker->desktop != 0) system_->close_desktop(*worker->desktop);
}

bool WindowsCapture::send(CaptureCommand command) {
  if (!worker_ || !worker_->commands) return false;
  return worker_->commands->send(std::move(command)).has_value();
}

std::optional<std::string> WindowsCapture::unavailable_reason() const {
  if (!worker_) return unavailable_;
  const WorkerState s = worker_->state.peek();
  switch (s.kind) {
    case WorkerState::Kind::Starting:
      return unavailable_;
    case WorkerState::Kind::Running:
      return std::nullopt;
    case WorkerState::Kind::Stopped:
      return s.reason;
  }
  return unavailable_;
}

std::optional<domain::Point> WindowsCapture::current_point() const {
  if (!worker_ || !worker_->state.peek().is_running()) return std::nullopt;
  const IntPoint p = unpack_point(worker_->point->load());
  return domain::Point{static_cast<double>(p.x), static_cast<double>(p.y)};
}

}  // namespace quillmere::platform::windows_capture
