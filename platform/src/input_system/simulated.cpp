#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "quillmere/platform/simulated_input_system.hpp"

namespace quillmere::platform {

namespace {

// Win32 error codes the machine gives by itself.
constexpr std::uint32_t error_invalid_handle = 6;
constexpr std::uint32_t error_invalid_parameter = 87;
constexpr std::uint32_t error_class_already_exists = 1410;
constexpr std::uint32_t error_class_does_not_exist = 1411;
constexpr std::uint32_t error_invalid_thread_id = 1444;

// How long the machine waits for a hook procedure before it skips the hook, as Windows does.
constexpr auto hook_timeout = std::chrono::milliseconds(1000);

// A hook procedure of a thread that is inside a hook call from the machine: the rest of the
// chain that CallNextHookEx continues with.
struct ChainPosition {
  std::size_t next = 0;  // index into the chain snapshot
};
// (Per-thread values are kept trivially destructible: with mingw-w64's threads a thread_local
// destructor can run after the thread's storage is gone.)
thread_local std::uint32_t thread_last_error = 0;
thread_local DpiContext thread_dpi = 1;  // unaware

std::string system_text(std::uint32_t code) {
  switch (code) {
    case 5:
      return "Access is denied";
    case error_invalid_handle:
      return "The handle is invalid";
    case error_invalid_parameter:
      return "The parameter is incorrect";
    case error_class_already_exists:
      return "Class already exists";
    case error_class_does_not_exist:
      return "Class does not exist";
    case error_invalid_thread_id:
      return "Invalid thread identifier";
    default:
      return fmt::format("Simulated system error {}", code);
  }
}

SystemError system_error(std::uint32_t code) {
  thread_last_error = code;
  return SystemError{code, system_text(code)};
}

template <class T>
void put(InputRecord& r, std::size_t at, T value) {
  std::memcpy(r.data() + at, &value, sizeof(T));
}
template <class T>
T get(const InputRecord& r, std::size_t at) {
  T value;
  std::memcpy(&value, r.data() + at, sizeof(T));
  return value;
}

}  // namespace

struct SimulatedInputSystem::Machine {
  struct HookCall;
  struct Thread {
    std::uint32_t id = 0;
    std::deque<ThreadMessage> posted;
    std::deque<std::shared_ptr<HookCall>> calls;
    std::deque<DesktopSwitchProcedure> switches;  // desktop-switch events not yet delivered
    DesktopHandle desktop = 0;
  };
  struct Hook {
    HookHandle handle = 0;
    int type = 0;
    HookProcedure procedure = nullptr;
    std::shared_ptr<Thread> thread;
  };
  struct HookCall {
    Hook hook;
    std::vector<Hook> chain;  // the whole chain at delivery, newest first
    std::size_t index = 0;    // this hook's place in it
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;  // points into the event's data
    bool done = false;
    std::intptr_t result = 0;
  };
  struct Window {
    std::u16string class_name;
    ModuleHandle module = 0;
    std::shared_ptr<Thread> thread;
  };
  struct Class {
    WindowProcedure procedure = nullptr;
    ModuleHandle module = 0;
  };
  struct Event {
    bool keyboard = false;
    KeyboardHookData key;
    MouseHookData mouse;
    std::uint32_t message = 0;  // WM_KEYDOWN, WM_MOUSEMOVE, ...
    // Mouse motion as the device gave it: relative (dx, dy), or absolute normalised coordinates.
    bool moves = false;
    bool absolute = false;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint16_t raw_button_flags = 0;
    std::uint16_t raw_button_data = 0;
    std::optional<std::uint32_t> time;  // the hook record's time; the machine's tick when none
    std::shared_ptr<Delivery> outcome;  // hardware events wait for it
    bool finished = false;
  };

  mutable std::mutex mutex;
  std::condition_variable changed;

  std::map<std::thread::id, std::shared_ptr<Thread>> threads;
  std::uint32_t next_thread_id = 1000;
  std::vector<Hook> hooks;  // oldest first
  struct SwitchWatch {
    HookHandle handle = 0;
    DesktopSwitchProcedure procedure = nullptr;
    std::shared_ptr<Thread> thread;
  };
  std::vector<SwitchWatch> switch_watches;
  std::vector<WindowHandle> session_watches;
  std::size_t most_hooks = 0;
  std::uintptr_t next_handle = 0x100;
  std::map<std::u16string, Class, std::less<>> classes;
  std::map<WindowHandle, Window> windows;
  std::optional<WindowHandle> raw_target;
  std::map<std::intptr_t, std::array<std::byte, 48>> raw_data;
  std::intptr_t next_raw = 1;

  std::vector<IntRect> monitor_list{IntRect{0, 0, 1920, 1080}};
  IntPoint cursor{960, 540};
  bool inserted_moves_stay_behind_hooks = false;
  bool swallowed_moves_leave_cursor_behind = false;
  bool moves_can_arrive_late = false;
  std::uint32_t tick = 0;
  bool display_changes_heard = true;
  std::uint64_t display_changes = 0;
  std::size_t metric_reads = 0;
  std::size_t monitor_reads = 0;
  std::uint32_t process_session = 1;
  std::uint32_t console_session = 1;
  std::u16string input_desktop = u"Default";
  std::map<std::u16string, std::u16string> read_back_names;
  std::map<DesktopHandle, std::u16string> open_desktops;
  // The desktop the process was started on: every thread is on it until it moves, and its
  // handle is never opened or closed.
  static constexpr DesktopHandle home_desktop = 0x10;
  std::u16string home_name = u"Default";
  std::size_t desktop_opens = 0;
  std::map<int, bool> keys_down;
  std::map<int, std::int32_t> metrics;
  WindowHandle foreground = 0;
  std::map<Call, std::pair<std::uint32_t, unsigned>> failures;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> short_send;
  std::vector<InputRecord> sent;
  std::vector<PostedMessage> posted_to_windows;
  std::vector<std::uint32_t> waits;
  bool shown = true;
  std::vector<std::u16string> names;
  std::uint32_t mag_depth = 0;

  std::deque<std::shared_ptr<Event>> pipeline;
  bool stopping = false;
  std::thread worker;

  // Caller holds the mutex.
  std::optional<SystemError> failure(Call call) {
    auto it = failures.find(call);
    if (it == failures.end()) return std::nullopt;
    const std::uint32_t code = it->second.first;
    if (--it->second.second == 0) failures.erase(it);
    return system_error(code);
  }
  std::shared_ptr<Thread> this_thread() {
    auto& t = threads[std::this_thread::get_id()];
    if (!t) {
      t = std::make_shared<Thread>();
      t->id = next_thread_id++;
      t->desktop = home_desktop;
    }
    return t;
  }
  const std::u16string* desktop_named(DesktopHandle desktop) const {
    if (desktop == home_desktop) return &home_name;
    auto it = open_desktops.find(desktop);
    return it == open_desktops.end() ? nullptr : &it->second;
  }
  IntPoint clip(IntPoint p) const {
    if (monitor_list.empty()) return p;
    const IntRect* best = nullptr;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (const IntRect& r : monitor_list) {
      const std::int64_t dx = std::max<std::int64_t>(
          {std::int64_t{r.left} - p.x, std::int64_t{p.x} - (r.right - 1), 0});
      const std::int64_t dy = std::max<std::int64_t>(
          {std::int64_t{r.top} - p.y, std::int64_t{p.y} - (r.bottom - 1), 0});
      const std::int64_t d = dx * dx + dy * dy;
      if (d < best_distance) {
        best_distance = d;
        best = &r;
      }
    }
    return IntPoint{std::clamp(p.x, best->left, best->right - 1),
                    std::clamp(p.y, best->top, best->bottom - 1)};
  }
  IntRect bounding() const {
    if (monitor_list.empty()) return IntRect{};
    IntRect b = monitor_list.front();
    for (const IntRect& r : monitor_list) {
      b.left = std::min(b.left, r.left);
      b.top = std::min(b.top, r.top);
      b.right = std::max(b.right, r.right);
      b.bottom = std::max(b.bottom, r.bottom);
    }
    return b;
  }
  std::int32_t metric(int index) const {
    if (auto it = metrics.find(index); it != metrics.end()) return it->second;
    const IntRect v = bounding();
    const IntRect p = monitor_list.empty() ? IntRect{} : monitor_list.front();
    switch (index) {
      case win32_values::sm_cxscreen:
        return p.right - p.left;
      case win32_values::sm_cyscreen:
        return p.bottom - p.top;
      case win32_values::sm_xvirtualscreen:
        return v.left;
      case win32_values::sm_yvirtualscreen:
        return v.top;
      case win32_values::sm_cxvirtualscreen:
        return v.right - v.left;
      case win32_values::sm_cyvirtualscreen:
        return v.bottom - v.top;
      default:
        return 0;
    }
  }

  // ---- delivering events (on the machine's own thread)

  // Calls one hook of the chain on its thread and waits for it; the lock is held on entry and
  // exit but not while the procedure runs.
  std::intptr_t call_hook(std::unique_lock<std::mutex>& lock, const std::vector<Hook>& chain,
                          std::size_t index, std::uintptr_t wparam, std::intptr_t lparam,
                          Delivery& delivery) {
    if (index >= chain.size()) return 0;
    const Hook& hook = chain[index];
    if (hook.thread->id == this_thread()->id) {
      // Called from a procedure of the same thread (CallNextHookEx): run it in place.
      running[std::this_thread::get_id()].positions.push_back(ChainPosition{index + 1});
      lock.unlock();
      const std::intptr_t r = hook.procedure(0, wparam, lparam);
      lock.lock();
      leave(&Running::positions);
      return r;
    }
    auto call = std::make_shared<HookCall>(HookCall{hook, chain, index, wparam, lparam});
    hook.thread->calls.push_back(call);
    changed.notify_all();
    const bool answered = changed.wait_for(lock, hook_timeout, [&] {
      return call->done || std::none_of(hooks.begin(), hooks.end(),
                                        [&](const Hook& h) { return h.handle == hook.handle; });
    });
    if (call->done) return call->result;
    // Unhooked or too slow: Windows skips the hook and goes on with the chain.
    if (!answered) delivery.hook_timed_out = true;
    std::erase(hook.thread->calls, call);
    return call_hook(lock, chain, index + 1, wparam, lparam, delivery);
  }

  std::vector<Hook> chain_of(int type) const {
    std::vector<Hook> chain;
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      if (it->type == type) chain.push_back(*it);
    }
    return chain;
  }

  void post_raw_input(const Event& e) {
    if (!raw_target) return;
    auto w = windows.find(*raw_target);
    if (w == windows.end()) return;
    std::array<std::byte, 48> raw{};
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(raw.data() + at, &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(raw.data() + at, &v, 2); };
    put32(0, 0);   // RIM_TYPEMOUSE
    put32(4, 48);  // dwSize
    put16(24, e.absolute ? 1 : 0);
    put16(28, e.raw_button_flags);
    put16(30, e.raw_button_data);
    put32(36, static_cast<std::uint32_t>(e.moves ? e.dx : 0));
    put32(40, static_cast<std::uint32_t>(e.moves ? e.dy : 0));
    put32(44, static_cast<std::uint32_t>(e.mouse.extra_info));
    const std::intptr_t id = next_raw++;
    raw_data[id] = raw;
    while (raw_data.size() > 4096) raw_data.erase(raw_data.begin());
    w->second.thread->posted.push_back(ThreadMessage{*raw_target, win32_values::wm_input, 1, id});
    changed.notify_all();
  }

  void deliver(std::unique_lock<std::mutex>& lock, Event& e) {
    Delivery delivery;
    std::intptr_t r = 0;
    e.key.time = e.mouse.time = e.time.value_or(tick);
    if (e.keyboard) {
      const std::vector<Hook> chain = chain_of(win32_values::hook_keyboard_ll);
      r = call_hook(lock, chain, 0, e.message, reinterpret_cast<std::intptr_t>(&e.key), delivery);
    } else {
      IntPoint target = cursor;
      if (e.moves && e.absolute) {
        const IntRect v = bounding();
        target = IntPoint{v.left + static_cast<std::int32_t>(std::floor(
                                       static_cast<double>(e.dx) * (v.right - v.left) / 65536.0)),
                          v.top + static_cast<std::int32_t>(std::floor(
                                      static_cast<double>(e.dy) * (v.bottom - v.top) / 65536.0))};
      } else if (e.moves) {
        target = IntPoint{cursor.x + e.dx, cursor.y + e.dy};
      }
      target = clip(target);
      e.mouse.point = target;
      post_raw_input(e);
      const std::vector<Hook> chain = chain_of(win32_values::hook_mouse_ll);
      r = call_hook(lock, chain, 0, e.message, reinterpret_cast<std::intptr_t>(&e.mouse), delivery);
      const bool stays = inserted_moves_stay_behind_hooks && (e.mouse.flags & 0x1) != 0;
      if (r == 0 && e.moves && !stays) cursor = target;
    }
    delivery.reached_windows = r == 0;
    if (e.outcome) *e.outcome = delivery;
    e.finished = true;
    changed.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || !pipeline.empty(); });
      if (pipeline.empty()) return;
      std::shared_ptr<Event> e = pipeline.front();
      deliver(lock, *e);
      pipeline.pop_front();
      changed.notify_all();
    }
  }

  Delivery hardware(std::shared_ptr<Event> e) {
    e->outcome = std::make_shared<Delivery>();
    std::unique_lock lock(mutex);
    pipeline.push_back(e);
    changed.notify_all();
    changed.wait(lock, [&] { return e->finished; });
    return *e->outcome;
  }

  // Runs the hook calls waiting for the calling thread. Lock held on entry and exit.
  void run_calls(std::unique_lock<std::mutex>& lock, Thread& thread) {
    while (!thread.calls.empty()) {
      std::shared_ptr<HookCall> call = thread.calls.front();
      thread.calls.pop_front();
      Running& here = running[std::this_thread::get_id()];
      here.positions.push_back(ChainPosition{call->index + 1});
      here.calls.push_back(call);
      lock.unlock();
      const std::intptr_t r = call->hook.procedure(0, call->wparam, call->lparam);
      lock.lock();
      leave(&Running::calls);
      leave(&Running::positions);
      call->result = r;
      call->done = true;
      changed.notify_all();
    }
  }
  // Per thread inside hook procedures: where the chain goes on and the hook calls from the
  // machine, innermost last (for CallNextHookEx). A thread's entry goes once it is empty.
  struct Running {
    std::vector<ChainPosition> positions;
    std::vector<std::shared_ptr<HookCall>> calls;
  };
  std::map<std::thread::id, Running> running;
  template <class Member>
  void leave(Member member) {
    const auto it = running.find(std::this_thread::get_id());
    (it->second.*member).pop_back();
    if (it->second.positions.empty() && it->second.calls.empty()) running.erase(it);
  }
};

SimulatedInputSystem::SimulatedInputSystem() : m_(std::make_unique<Machine>()) {
  m_->worker = std::thread([m = m_.get()] { m->run(); });
}

SimulatedInputSystem::~SimulatedInputSystem() {
  {
    std::lock_guard lock(m_->mutex);
    m_->stopping = true;
    m_->changed.notify_all();
  }
  m_->worker.join();
}

// ---- steering

void SimulatedInputSystem::set_monitors(std::vector<IntRect> monitors) {
  std::lock_guard lock(m_->mutex);
  m_->monitor_list = std::move(monitors);
  m_->cursor = m_->clip(m_->cursor);
  ++m_->display_changes;
}
void SimulatedInputSystem::set_cursor(IntPoint point) {
  std::lock_guard lock(m_->mutex);
  m_->cursor = m_->clip(point);
}
IntPoint SimulatedInputSystem::cursor() const {
  std::lock_guard lock(m_->mutex);
  return m_->cursor;
}
void SimulatedInputSystem::set_sessions(std::uint32_t process, std::uint32_t console) {
  std::lock_guard lock(m_->mutex);
  m_->process_session = process;
  if (console == m_->console_session) return;
  m_->console_session = console;
  constexpr std::uintptr_t console_connect = 0x1;     // WTS_CONSOLE_CONNECT
  constexpr std::uintptr_t console_disconnect = 0x2;  // WTS_CONSOLE_DISCONNECT
  const std::uintptr_t change = console == process ? console_connect : console_disconnect;
  for (WindowHandle window : m_->session_watches) {
    auto w = m_->windows.find(window);
    if (w == m_->windows.end()) continue;
    w->second.thread->posted.push_back(ThreadMessage{window, win32_values::wm_wtssession_change,
                                                     change, static_cast<std::intptr_t>(process)});
  }
  m_->changed.notify_all();
}
void SimulatedInputSystem::set_input_desktop(std::u16string name,
                                             std::optional<std::u16string> read_back) {
  std::lock_guard lock(m_->mutex);
  if (read_back) m_->read_back_names[name] = *read_back;
  if (name == m_->input_desktop) return;
  m_->input_desktop = std::move(name);
  for (const Machine::SwitchWatch& w : m_->switch_watches)
    w.thread->switches.push_back(w.procedure);
  m_->changed.notify_all();
}
void SimulatedInputSystem::set_home_desktop(std::u16string name) {
  std::lock_guard lock(m_->mutex);
  m_->home_name = std::move(name);
}
void SimulatedInputSystem::set_key_down(int virtual_key, bool down) {
  std::lock_guard lock(m_->mutex);
  m_->keys_down[virtual_key] = down;
}
void SimulatedInputSystem::set_metric(int index, std::int32_t value) {
  std::lock_guard lock(m_->mutex);
  m_->metrics[index] = value;
  ++m_->display_changes;
}
void SimulatedInputSystem::set_foreground_window(WindowHandle window) {
  std::lock_guard lock(m_->mutex);
  m_->foreground = window;
}
void SimulatedInputSystem::fail(Call call, std::uint32_t code, unsigned times) {
  std::lock_guard lock(m_->mutex);
  if (times > 0) m_->failures[call] = {code, times};
}
void SimulatedInputSystem::short_send_input(std::uint32_t inserted, std::uint32_t code) {
  std::lock_guard lock(m_->mutex);
  m_->short_send = std::pair{inserted, code};
}

// ---- hardware

SimulatedInputSystem::Delivery SimulatedInputSystem::key(std::uint32_t scan_code, bool extended,
                                                         bool pressed) {
  auto e = std::make_shared<Machine::Event>();
  e->keyboard = true;
  e->key.scan_code = scan_code;
  e->key.flags = (extended ? 0x01u : 0u) | (pressed ? 0u : 0x80u);
  e->message = pressed ? 0x0100 : 0x0101;  // WM_KEYDOWN, WM_KEYUP
  return m_->hardware(e);
}

SimulatedInputSystem::Delivery SimulatedInputSystem::mouse_move(std::int32_t dx, std::int32_t dy,
                                                                std::optional<std::uint32_t> time) {
  auto e = std::make_shared<Machine::Event>();
  e->message = 0x0200;  // WM_MOUSEMOVE
  e->moves = true;
  e->dx = dx;
  e->dy = dy;
  e->time = time;
  return m_->hardware(e);
}

SimulatedInputSystem::Delivery SimulatedInputSystem::mouse_button(std::uint32_t down_message,
                                                                  std::uint32_t mouse_data) {
  auto e = std::make_shared<Machine::Event>();
  e->message = down_message;
  e->mouse.mouse_data = mouse_data;
  return m_->hardware(e);
}

SimulatedInputSystem::Delivery SimulatedInputSystem::wheel(bool horizontal, std::int16_t amount) {
  auto e = std::make_shared<Machine::Event>();
  e->message = horizontal ? 0x020E : 0x020A;
  e->mouse.mouse_data = static_cast<std::uint32_t>(static_cast<std::uint16_t>(amount)) << 16;
  e->raw_button_flags = horizontal ? 0x0800 : 0x0400;
  e->raw_button_data = static_cast<std::uint16_t>(amount);
  return m_->hardware(e);
}

void SimulatedInputSystem::settle() {
  std::unique_lock lock(m_->mutex);
  m_->changed.wait(lock, [&] { return m_->pipeline.empty(); });
}

// ---- records

std::vector<InputRecord> SimulatedInputSystem::sent_records() const {
  std::lock_guard lock(m_->mutex);
  return m_->sent;
}
void SimulatedInputSystem::clear_sent_records() {
  std::lock_guard lock(m_->mutex);
  m_->sent.clear();
}
std::vector<SimulatedInputSystem::PostedMessage> SimulatedInputSystem::posted_window_messages()
    const {
  std::lock_guard lock(m_->mutex);
  return m_->posted_to_windows;
}
std::vector<std::uint32_t> SimulatedInputSystem::wait_timeouts() const {
  std::lock_guard lock(m_->mutex);
  return m_->waits;
}
SimulatedInputSystem::Accounting SimulatedInputSystem::accounting() const {
  std::lock_guard lock(m_->mutex);
  return Accounting{m_->hooks.size() + m_->switch_watches.size(),
                    m_->windows.size(),
                    m_->classes.size(),
                    m_->open_desktops.size(),
                    m_->raw_target.has_value(),
                    m_->most_hooks,
                    m_->desktop_opens,
                    m_->session_watches.size()};
}
bool SimulatedInputSystem::cursor_shown() const {
  std::lock_guard lock(m_->mutex);
  return m_->shown;
}
std::uint32_t SimulatedInputSystem::mag_initialized() const {
  std::lock_guard lock(m_->mutex);
  return m_->mag_depth;
}
DpiContext SimulatedInputSystem::thread_dpi_context() const { return thread_dpi; }

// ---- sessions and desktops

SystemResult<std::uint32_t> SimulatedInputSystem::process_session_id() {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::ProcessSessionId)) return std::unexpected(*f);
  return m_->process_session;
}
std::uint32_t SimulatedInputSystem::active_console_session() {
  std::lock_guard lock(m_->mutex);
  return m_->console_session;
}
SystemResult<DesktopHandle> SimulatedInputSystem::open_input_desktop(std::uint32_t) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::OpenInputDesktop)) return std::unexpected(*f);
  const DesktopHandle h = m_->next_handle++;
  m_->open_desktops[h] = m_->input_desktop;
  ++m_->desktop_opens;
  return h;
}
void SimulatedInputSystem::close_desktop(DesktopHandle desktop) {
  std::lock_guard lock(m_->mutex);
  m_->open_desktops.erase(desktop);
}
SystemResult<> SimulatedInputSystem::set_thread_desktop(DesktopHandle desktop) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::SetThreadDesktop)) return std::unexpected(*f);
  if (!m_->desktop_named(desktop)) return std::unexpected(system_error(error_invalid_handle));
  m_->this_thread()->desktop = desktop;
  return {};
}
SystemResult<DesktopHandle> SimulatedInputSystem::thread_desktop() {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::ThreadDesktop)) return std::unexpected(*f);
  const DesktopHandle h = m_->this_thread()->desktop;
  if (h == 0) return std::unexpected(system_error(error_invalid_handle));
  return h;
}
SystemResult<bool> SimulatedInputSystem::desktop_receives_input(DesktopHandle desktop) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::DesktopReceivesInput)) return std::unexpected(*f);
  const std::u16string* name = m_->desktop_named(desktop);
  if (!name) return std::unexpected(system_error(error_invalid_handle));
  return *name == m_->input_desktop;
}
SystemResult<std::u16string> SimulatedInputSystem::desktop_name(DesktopHandle desktop) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::DesktopName)) return std::unexpected(*f);
  const std::u16string* found = m_->desktop_named(desktop);
  if (!found) return std::unexpected(system_error(error_invalid_handle));
  std::u16string name = *found;
  if (auto r = m_->read_back_names.find(name); r != m_->read_back_names.end())
    name = r->second;
  else
    name.push_back(u'\0');
  if (name.size() > 64) name.resize(64);  // 128 bytes
  return name;
}

// ---- threads and messages

std::uint32_t SimulatedInputSystem::current_thread_id() {
  std::lock_guard lock(m_->mutex);
  return m_->this_thread()->id;
}
void SimulatedInputSystem::set_thread_name(std::u16string_view name) {
  std::lock_guard lock(m_->mutex);
  m_->names.emplace_back(name);
}
std::vector<std::u16string> SimulatedInputSystem::thread_names() const {
  std::lock_guard lock(m_->mutex);
  return m_->names;
}
DpiContext SimulatedInputSystem::set_per_monitor_dpi_awareness() {
  return std::exchange(thread_dpi, DpiContext{4});
}
void SimulatedInputSystem::restore_dpi_awareness(DpiContext previous) { thread_dpi = previous; }

SystemResult<> SimulatedInputSystem::post_thread_message(std::uint32_t thread,
                                                         std::uint32_t message,
                                                         std::uintptr_t wparam,
                                                         std::intptr_t lparam) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::ThreadMessage)) return std::unexpected(*f);
  for (auto& [key, t] : m_->threads) {
    if (t->id != thread) continue;
    t->posted.push_back(ThreadMessage{0, message, wparam, lparam});
    m_->changed.notify_all();
    return {};
  }
  return std::unexpected(system_error(error_invalid_thread_id));
}

std::optional<ThreadMessage> SimulatedInputSystem::peek_message() {
  std::unique_lock lock(m_->mutex);
  std::shared_ptr<Machine::Thread> t = m_->this_thread();
  m_->run_calls(lock, *t);
  while (!t->switches.empty()) {
    const DesktopSwitchProcedure procedure = t->switches.front();
    t->switches.pop_front();
    lock.unlock();
    procedure();
    lock.lock();
  }
  if (t->posted.empty()) return std::nullopt;
  ThreadMessage message = t->posted.front();
  t->posted.pop_front();
  return message;
}

void SimulatedInputSystem::dispatch_message(const ThreadMessage& message) {
  WindowProcedure procedure = nullptr;
  {
    std::lock_guard lock(m_->mutex);
    auto w = m_->windows.find(message.window);
    if (w == m_->windows.end()) return;
    auto c = m_->classes.find(w->second.class_name);
    if (c == m_->classes.end()) return;
    procedure = c->second.procedure;
  }
  procedure(message.window, message.message, message.wparam, message.lparam);
  if (message.message == win32_values::wm_input) {
    std::lock_guard lock(m_->mutex);
    m_->raw_data.erase(message.lparam);
  }
}

SystemResult<> SimulatedInputSystem::wait_for_input(std::uint32_t timeout_ms) {
  std::unique_lock lock(m_->mutex);
  m_->waits.push_back(timeout_ms);
  if (m_->waits.size() > 100000) m_->waits.erase(m_->waits.begin(), m_->waits.begin() + 50000);
  if (auto f = m_->failure(Call::Wait)) return std::unexpected(*f);
  std::shared_ptr<Machine::Thread> t = m_->this_thread();
  m_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return !t->posted.empty() || !t->calls.empty() || !t->switches.empty();
  });
  return {};
}

// ---- hooks and windows

SystemResult<ModuleHandle> SimulatedInputSystem::module_handle() {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::ModuleHandle)) return std::unexpected(*f);
  return ModuleHandle{0x4000};
}

SystemResult<> SimulatedInputSystem::register_window_class(std::u16string_view name,
                                                           WindowProcedure procedure,
                                                           ModuleHandle module) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::WindowClass)) return std::unexpected(*f);
  if (m_->classes.contains(name)) return std::unexpected(system_error(error_class_already_exists));
  m_->classes.emplace(std::u16string(name), Machine::Class{procedure, module});
  return {};
}

void SimulatedInputSystem::unregister_window_class(std::u16string_view name, ModuleHandle) {
  std::lock_guard lock(m_->mutex);
  const bool in_use = std::any_of(m_->windows.begin(), m_->windows.end(),
                                  [&](const auto& w) { return w.second.class_name == name; });
  if (in_use) return;  // Windows refuses while windows of the class exist
  if (auto it = m_->classes.find(name); it != m_->classes.end()) m_->classes.erase(it);
}

SystemResult<WindowHandle> SimulatedInputSystem::create_message_window(
    std::u16string_view class_name, ModuleHandle module) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::MessageWindow)) return std::unexpected(*f);
  if (!m_->classes.contains(class_name)) {
    return std::unexpected(system_error(error_class_does_not_exist));
  }
  const WindowHandle h = m_->next_handle++;
  m_->windows[h] = Machine::Window{std::u16string(class_name), module, m_->this_thread()};
  return h;
}

void SimulatedInputSystem::destroy_window(WindowHandle window) {
  std::lock_guard lock(m_->mutex);
  m_->windows.erase(window);
  if (m_->raw_target == window) m_->raw_target.reset();
}

std::intptr_t SimulatedInputSystem::default_window_procedure(WindowHandle, std::uint32_t,
                                                             std::uintptr_t, std::intptr_t) {
  return 0;
}

SystemResult<> SimulatedInputSystem::register_raw_input(std::uint16_t usage_page,
                                                        std::uint16_t usage, std::uint32_t flags,
                                                        WindowHandle target) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::RegisterRawInput)) return std::unexpected(*f);
  if (usage_page != 1 || usage != 2) return std::unexpected(system_error(error_invalid_parameter));
  if (flags & win32_values::raw_input_remove) {
    if (target != 0) return std::unexpected(system_error(error_invalid_parameter));
    m_->raw_target.reset();
    return {};
  }
  if (!m_->windows.contains(target)) return std::unexpected(system_error(error_invalid_handle));
  m_->raw_target = target;
  return {};
}

std::int32_t SimulatedInputSystem::raw_input_data(std::intptr_t lparam, std::span<std::byte> buffer,
                                                  std::uint32_t header_size) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::RawInputData)) return -1;
  auto it = m_->raw_data.find(lparam);
  if (it == m_->raw_data.end() || header_size != 24) {
    thread_last_error = error_invalid_handle;
    return -1;
  }
  if (buffer.size() < it->second.size()) {
    thread_last_error = 122;  // ERROR_INSUFFICIENT_BUFFER
    return -1;
  }
  std::memcpy(buffer.data(), it->second.data(), it->second.size());
  return static_cast<std::int32_t>(it->second.size());
}

SystemResult<HookHandle> SimulatedInputSystem::set_windows_hook(int type, HookProcedure procedure,
                                                                ModuleHandle) {
  std::lock_guard lock(m_->mutex);
  const Call call = type == win32_values::hook_keyboard_ll ? Call::KeyboardHook : Call::MouseHook;
  if (auto f = m_->failure(call)) return std::unexpected(*f);
  const HookHandle h = m_->next_handle++;
  m_->hooks.push_back(Machine::Hook{h, type, procedure, m_->this_thread()});
  m_->most_hooks = std::max(m_->most_hooks, m_->hooks.size());
  return h;
}

SystemResult<HookHandle> SimulatedInputSystem::watch_desktop_switches(
    DesktopSwitchProcedure procedure) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::DesktopSwitches)) return std::unexpected(*f);
  const HookHandle h = m_->next_handle++;
  m_->switch_watches.push_back(Machine::SwitchWatch{h, procedure, m_->this_thread()});
  return h;
}

void SimulatedInputSystem::unwatch_desktop_switches(HookHandle watch) {
  std::lock_guard lock(m_->mutex);
  std::erase_if(m_->switch_watches,
                [&](const Machine::SwitchWatch& w) { return w.handle == watch; });
}

SystemResult<> SimulatedInputSystem::watch_sessions(WindowHandle window) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::SessionWatch)) return std::unexpected(*f);
  if (!m_->windows.contains(window)) return std::unexpected(system_error(error_invalid_handle));
  m_->session_watches.push_back(window);
  return {};
}

void SimulatedInputSystem::unwatch_sessions(WindowHandle window) {
  std::lock_guard lock(m_->mutex);
  std::erase(m_->session_watches, window);
}

void SimulatedInputSystem::unhook(HookHandle hook) {
  std::lock_guard lock(m_->mutex);
  std::erase_if(m_->hooks, [&](const Machine::Hook& h) { return h.handle == hook; });
  m_->changed.notify_all();
}

std::intptr_t SimulatedInputSystem::call_next_hook(int code, std::uintptr_t wparam,
                                                   std::intptr_t lparam) {
  std::unique_lock lock(m_->mutex);
  const auto here = m_->running.find(std::this_thread::get_id());
  if (here == m_->running.end() || here->second.positions.empty() || here->second.calls.empty() ||
      code < 0)
    return 0;
  const ChainPosition position = here->second.positions.back();
  std::shared_ptr<Machine::HookCall> call = here->second.calls.back();
  Delivery ignored;
  return m_->call_hook(lock, call->chain, position.next, wparam, lparam, ignored);
}

// ---- cursor, keys, monitors

SystemResult<IntPoint> SimulatedInputSystem::physical_cursor_pos() {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::CursorPos)) return std::unexpected(*f);
  return m_->cursor;
}
SystemResult<> SimulatedInputSystem::set_physical_cursor_pos(IntPoint point) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::SetCursorPos)) return std::unexpected(*f);
  m_->cursor = m_->clip(point);
  return {};
}
bool SimulatedInputSystem::inserted_moves_need_cursor_placement() {
  std::lock_guard lock(m_->mutex);
  return m_->inserted_moves_stay_behind_hooks;
}
void SimulatedInputSystem::set_inserted_moves_stay_behind_hooks(bool on) {
  std::lock_guard lock(m_->mutex);
  m_->inserted_moves_stay_behind_hooks = on;
}
bool SimulatedInputSystem::swallowed_moves_leave_cursor_behind() {
  std::lock_guard lock(m_->mutex);
  return m_->swallowed_moves_leave_cursor_behind;
}
void SimulatedInputSystem::set_swallowed_moves_leave_cursor_behind(bool on) {
  std::lock_guard lock(m_->mutex);
  m_->swallowed_moves_leave_cursor_behind = on;
}
bool SimulatedInputSystem::moves_can_arrive_late() {
  std::lock_guard lock(m_->mutex);
  return m_->moves_can_arrive_late;
}
void SimulatedInputSystem::set_moves_can_arrive_late(bool on) {
  std::lock_guard lock(m_->mutex);
  m_->moves_can_arrive_late = on;
}
std::uint32_t SimulatedInputSystem::tick_count() {
  std::lock_guard lock(m_->mutex);
  return m_->tick;
}
void SimulatedInputSystem::set_tick_count(std::uint32_t ms) {
  std::lock_guard lock(m_->mutex);
  m_->tick = ms;
}
void SimulatedInputSystem::set_display_changes_heard(bool on) {
  std::lock_guard lock(m_->mutex);
  m_->display_changes_heard = on;
}
std::size_t SimulatedInputSystem::metric_reads() const {
  std::lock_guard lock(m_->mutex);
  return m_->metric_reads;
}
std::size_t SimulatedInputSystem::monitor_reads() const {
  std::lock_guard lock(m_->mutex);
  return m_->monitor_reads;
}
std::optional<std::uint64_t> SimulatedInputSystem::display_changes() {
  std::lock_guard lock(m_->mutex);
  if (!m_->display_changes_heard) return std::nullopt;
  return m_->display_changes;
}
std::int16_t SimulatedInputSystem::async_key_state(int virtual_key) {
  std::lock_guard lock(m_->mutex);
  auto it = m_->keys_down.find(virtual_key);
  return it != m_->keys_down.end() && it->second ? std::int16_t(-32768) : std::int16_t(0);
}
SystemResult<std::vector<IntRect>> SimulatedInputSystem::monitors() {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::Monitors)) return std::unexpected(*f);
  return m_->monitor_list;
}
SystemResult<IntRect> SimulatedInputSystem::monitor_rect_near(IntPoint point) {
  std::lock_guard lock(m_->mutex);
  ++m_->monitor_reads;
  if (auto f = m_->failure(Call::MonitorRect)) return std::unexpected(*f);
  if (m_->monitor_list.empty()) return std::unexpected(system_error(error_invalid_handle));
  const IntPoint p = m_->clip(point);
  for (const IntRect& r : m_->monitor_list) {
    if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) return r;
  }
  return m_->monitor_list.front();
}

// ---- insertion

std::uint32_t SimulatedInputSystem::send_input(std::span<const InputRecord> records) {
  std::unique_lock lock(m_->mutex);
  std::vector<std::shared_ptr<Machine::Event>> queued;
  std::uint32_t count = static_cast<std::uint32_t>(records.size());
  if (m_->short_send) {
    count = std::min(count, m_->short_send->first);
    thread_last_error = m_->short_send->second;
    m_->short_send.reset();
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const InputRecord& r = records[i];
    m_->sent.push_back(r);
    auto e = std::make_shared<Machine::Event>();
    const std::uint32_t type = get<std::uint32_t>(r, 0);
    if (type == 1) {
      const std::uint16_t scan = get<std::uint16_t>(r, 10);
      const std::uint32_t flags = get<std::uint32_t>(r, 12);
      e->keyboard = true;
      e->key.scan_code = scan;
      e->key.flags = ((flags & 0x1) ? 0x01u : 0u) | ((flags & 0x2) ? 0x80u : 0u) | 0x10u;
      e->key.extra_info = get<std::uint64_t>(r, 24);
      e->message = (flags & 0x2) ? 0x0101 : 0x0100;
    } else {
      const std::uint32_t data = get<std::uint32_t>(r, 16);
      const std::uint32_t flags = get<std::uint32_t>(r, 20);
      e->mouse.flags = 0x1;  // LLMHF_INJECTED
      e->mouse.extra_info = get<std::uint64_t>(r, 32);
      e->moves = (flags & 0x0001) != 0;
      e->absolute = (flags & 0x8000) != 0;
      e->dx = get<std::int32_t>(r, 8);
      e->dy = get<std::int32_t>(r, 12);
      e->message = 0x0200;
      if (flags & 0x0002) e->message = 0x0201;
      if (flags & 0x0004) e->message = 0x0202;
      if (flags & 0x0008) e->message = 0x0204;
      if (flags & 0x0010) e->message = 0x0205;
      if (flags & 0x0020) e->message = 0x0207;
      if (flags & 0x0040) e->message = 0x0208;
      if (flags & 0x0080) e->message = 0x020B;
      if (flags & 0x0100) e->message = 0x020C;
      if (flags & 0x0800) e->message = 0x020A;
      if (flags & 0x1000) e->message = 0x020E;
      if (flags & 0x0F80) e->mouse.mouse_data = data << 16;
    }
    m_->pipeline.push_back(e);
    queued.push_back(e);
  }
  m_->changed.notify_all();
  // The events go through the hooks before SendInput returns, so the cursor has moved when the
  // caller reads it; a thread that owns a hook cannot wait for itself, and goes on at once.
  const std::uint32_t self = m_->this_thread()->id;
  const bool hooking = std::any_of(m_->hooks.begin(), m_->hooks.end(),
                                   [&](const Machine::Hook& h) { return h.thread->id == self; });
  if (!hooking) {
    m_->changed.wait(lock, [&] {
      return std::all_of(queued.begin(), queued.end(), [](const auto& e) { return e->finished; });
    });
  }
  return count;
}

std::uint32_t SimulatedInputSystem::last_error() { return thread_last_error; }

std::int32_t SimulatedInputSystem::system_metric(int index) {
  std::lock_guard lock(m_->mutex);
  ++m_->metric_reads;
  return m_->metric(index);
}

WindowHandle SimulatedInputSystem::foreground_window() {
  std::lock_guard lock(m_->mutex);
  return m_->foreground;
}

SystemResult<> SimulatedInputSystem::post_message(WindowHandle window, std::uint32_t message,
                                                  std::uintptr_t wparam, std::intptr_t lparam) {
  std::lock_guard lock(m_->mutex);
  if (auto f = m_->failure(Call::WindowMessage)) return std::unexpected(*f);
  m_->posted_to_windows.push_back(PostedMessage{window, message, wparam, lparam});
  return {};
}

bool SimulatedInputSystem::mag_initialize() {
  std::lock_guard lock(m_->mutex);
  if (m_->failure(Call::MagInitialize)) return false;
  ++m_->mag_depth;
  return true;
}
bool SimulatedInputSystem::mag_show_system_cursor(bool show) {
  std::lock_guard lock(m_->mutex);
  if (m_->failure(Call::MagShowCursor)) return false;
  m_->shown = show;
  return true;
}
bool SimulatedInputSystem::mag_uninitialize() {
  std::lock_guard lock(m_->mutex);
  if (m_->failure(Call::MagUninitialize)) return false;
  if (m_->mag_depth > 0) --m_->mag_depth;
  return true;
}

}  // namespace quillmere::platform
