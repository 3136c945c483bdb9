#pragma once
// The simulated input system: a small Windows input machine in memory. It has per-thread message
// queues, a process-wide window-class registry, one Raw Input registration, a chain of global
// low-level hooks whose procedures run on the hooking thread inside its message retrieval, a
// cursor on a set of monitors, sessions and desktops, and SendInput, which records every record
// byte for byte and feeds it back through Raw Input and the hooks with the injected flag, as
// Windows does. A test drives it as the hardware: each key or mouse event is delivered like a
// device's (Raw Input first, then the hook chain, newest hook first) and the call tells whether
// Windows got the event in the end. Any call can be told to fail.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/platform/input_system.hpp"

namespace quillmere::platform {

class SimulatedInputSystem final : public InputSystem {
 public:
  // Calls that can be told to fail (named apart from the Win32 functions, whose names are
  // macros in the Windows headers).
  enum class Call : std::uint8_t {
    ProcessSessionId,
    OpenInputDesktop,
    SetThreadDesktop,
    DesktopReceivesInput,
    DesktopName,
    ThreadMessage,
    Wait,
    ModuleHandle,
    WindowClass,
    MessageWindow,
    RegisterRawInput,
    RawInputData,
    KeyboardHook,
    MouseHook,
    CursorPos,
    SetCursorPos,
    Monitors,
    MonitorRect,
    WindowMessage,
    MagInitialize,
    MagShowCursor,
    MagUninitialize,
    ThreadDesktop,
    DesktopSwitches,
    SessionWatch,
  };

  // A hardware event as Windows saw it in the end.
  struct Delivery {
    bool reached_windows = false;  // no hook swallowed it
    bool hook_timed_out = false;   // a hook did not answer in time and was skipped
  };

  // What was left behind, for checks that a start or stop cleans up.
  struct Accounting {
    std::size_t hooks = 0;  // desktop-switch watches included
    std::size_t windows = 0;
    std::size_t classes = 0;
    std::size_t open_desktops = 0;
    bool raw_input_registered = false;
    std::size_t most_hooks = 0;     // the most hooks installed at one time
    std::size_t desktop_opens = 0;  // OpenInputDesktop calls that succeeded
    std::size_t session_watches = 0;
    bool operator==(const Accounting&) const = default;
  };

  SimulatedInputSystem();
  ~SimulatedInputSystem() override;
  SimulatedInputSystem(const SimulatedInputSystem&) = delete;
  SimulatedInputSystem& operator=(const SimulatedInputSystem&) = delete;

  // ---- steering the machine
  // Monitors in enumeration order; the first is the primary. Starts with one 1920 x 1080 at 0, 0.
  void set_monitors(std::vector<IntRect> monitors);
  void set_cursor(IntPoint point);
  IntPoint cursor() const;
  // The session of this process and the active console session (both 1 at start). A change of
  // the console session is a WM_WTSSESSION_CHANGE for the windows that watch sessions.
  void set_sessions(std::uint32_t process, std::uint32_t console);
  // The desktop that receives input from now on, by name; `read_back` is the name
  // GetUserObjectInformationW gives for it (for names with trailing NULs). Starts "Default".
  // A change of name is a desktop switch for the threads that watch them.
  void set_input_desktop(std::u16string name, std::optional<std::u16string> read_back = {});
  // The name of the desktop the process was started on, on which every thread begins
  // (GetThreadDesktop gives it until the thread moves). Starts "Default".
  void set_home_desktop(std::u16string name);
  void set_key_down(int virtual_key, bool down);
  // Overrides one GetSystemMetrics value (the others come from the monitors).
  void set_metric(int index, std::int32_t value);
  void set_foreground_window(WindowHandle window);
  // The next `times` calls of that kind fail with the Win32 error code.
  void fail(Call call, std::uint32_t code, unsigned times = 1);
  // The next SendInput inserts only `inserted` of its records and leaves `code` as last error.
  void short_send_input(std::uint32_t inserted, std::uint32_t code);
  // Behave as Wine 8 does while a low-level mouse hook is installed (as the capture's always
  // is): an inserted move leaves the cursor where it was, and
  // inserted_moves_need_cursor_placement() says so.
  void set_inserted_moves_stay_behind_hooks(bool on);
  // Behave as Wine 8's X11 driver does: swallowed_moves_leave_cursor_behind() says so. (The
  // driver's moves are a test's mouse_move by the X pointer's distance from the cursor.)
  void set_swallowed_moves_leave_cursor_behind(bool on);
  // Behave as Wine's X11 driver does with late pointer events: moves_can_arrive_late() says so.
  void set_moves_can_arrive_late(bool on);
  // The machine's clock (GetTickCount, 0 at start); each hardware event carries it as its time.
  void set_tick_count(std::uint32_t ms);
  // Whether display_changes() counts the changes (set_monitors, set_metric), as a process whose
  // display notifications run does; on at start.
  void set_display_changes_heard(bool on);
  // How many GetSystemMetrics and MonitorFromPoint reads were made so far.
  std::size_t metric_reads() const;
  std::size_t monitor_reads() const;

  // ---- the hardware
  Delivery key(std::uint32_t scan_code, bool extended, bool pressed);
  // A move made at `time` (now when none), which may be earlier than now for a late one.
  Delivery mouse_move(std::int32_t dx, std::int32_t dy, std::optional<std::uint32_t> time = {});
  Delivery mouse_button(std::uint32_t down_message, std::uint32_t mouse_data = 0);
  Delivery wheel(bool horizontal, std::int16_t amount);
  // Waits until every event inserted so far (SendInput included) has gone through the hooks.
  void settle();

  // ---- records
  std::vector<InputRecord> sent_records() const;
  void clear_sent_records();
  struct PostedMessage {
    WindowHandle window = 0;
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
    bool operator==(const PostedMessage&) const = default;
  };
  std::vector<PostedMessage> posted_window_messages() const;
  std::vector<std::uint32_t> wait_timeouts() const;
  Accounting accounting() const;
  bool cursor_shown() const;              // by the Magnification calls
  std::uint32_t mag_initialized() const;  // MagInitialize calls not yet matched
  DpiContext thread_dpi_context() const;  // of the calling thread
  // The names threads gave themselves, in the order they did.
  std::vector<std::u16string> thread_names() const;

  // ---- InputSystem
  [[nodiscard]] SystemResult<std::uint32_t> process_session_id() override;
  std::uint32_t active_console_session() override;
  [[nodiscard]] SystemResult<DesktopHandle> open_input_desktop(std::uint32_t access) override;
  void close_desktop(DesktopHandle desktop) override;
  [[nodiscard]] SystemResult<> set_thread_desktop(DesktopHandle desktop) override;
  [[nodiscard]] SystemResult<DesktopHandle> thread_desktop() override;
  [[nodiscard]] SystemResult<bool> desktop_receives_input(DesktopHandle desktop) override;
  [[nodiscard]] SystemResult<std::u16string> desktop_name(DesktopHandle desktop) override;
  std::uint32_t current_thread_id() override;
  void set_thread_name(std::u16string_view name) override;
  DpiContext set_per_monitor_dpi_awareness() override;
  void restore_dpi_awareness(DpiContext previous) override;
  [[nodiscard]] SystemResult<> post_thread_message(std::uint32_t thread, std::uint32_t message,
                                                   std::uintptr_t wparam,
                                                   std::intptr_t lparam) override;
  std::optional<ThreadMessage> peek_message() override;
  void dispatch_message(const ThreadMessage& message) override;
  [[nodiscard]] SystemResult<> wait_for_input(std::uint32_t timeout_ms) override;
  [[nodiscard]] SystemResult<ModuleHandle> module_handle() override;
  [[nodiscard]] SystemResult<> register_window_class(std::u16string_view name,
                                                     WindowProcedure procedure,
                                                     ModuleHandle module) override;
  void unregister_window_class(std::u16string_view name, ModuleHandle module) override;
  [[nodiscard]] SystemResult<WindowHandle> create_message_window(std::u16string_view class_name,
                                                                 ModuleHandle module) override;
  void destroy_window(WindowHandle window) override;
  std::intptr_t default_window_procedure(WindowHandle window, std::uint32_t message,
                                         std::uintptr_t wparam, std::intptr_t lparam) override;
  [[nodiscard]] SystemResult<> register_raw_input(std::uint16_t usage_page, std::uint16_t usage,
                                                  std::uint32_t flags,
                                                  WindowHandle target) override;
  std::int32_t raw_input_data(std::intptr_t lparam, std::span<std::byte> buffer,
                              std::uint32_t header_size) override;
  [[nodiscard]] SystemResult<HookHandle> set_windows_hook(int type, HookProcedure procedure,
                                                          ModuleHandle module) override;
  void unhook(HookHandle hook) override;
  std::intptr_t call_next_hook(int code, std::uintptr_t wparam, std::intptr_t lparam) override;
  [[nodiscard]] SystemResult<HookHandle> watch_desktop_switches(
      DesktopSwitchProcedure procedure) override;
  void unwatch_desktop_switches(HookHandle watch) override;
  [[nodiscard]] SystemResult<> watch_sessions(WindowHandle window) override;
  void unwatch_sessions(WindowHandle window) override;
  [[nodiscard]] SystemResult<IntPoint> physical_cursor_pos() override;
  [[nodiscard]] SystemResult<> set_physical_cursor_pos(IntPoint point) override;
  bool inserted_moves_need_cursor_placement() override;
  bool swallowed_moves_leave_cursor_behind() override;
  bool moves_can_arrive_late() override;
  std::uint32_t tick_count() override;
  std::int16_t async_key_state(int virtual_key) override;
  [[nodiscard]] SystemResult<std::vector<IntRect>> monitors() override;
  [[nodiscard]] SystemResult<IntRect> monitor_rect_near(IntPoint point) override;
  std::optional<std::uint64_t> display_changes() override;
  std::uint32_t send_input(std::span<const InputRecord> records) override;
  std::uint32_t last_error() override;
  std::int32_t system_metric(int index) override;
  WindowHandle foreground_window() override;
  [[nodiscard]] SystemResult<> post_message(WindowHandle window, std::uint32_t message,
                                            std::uintptr_t wparam, std::intptr_t lparam) override;
  bool mag_initialize() override;
  bool mag_show_system_cursor(bool show) override;
  bool mag_uninitialize() override;

  struct Machine;

 private:
  std::unique_ptr<Machine> m_;
};

}  // namespace quillmere::platform
