#pragma once
// The system layer under Windows input capture and insertion: the few Win32 calls the capture
// worker, its hooks and the input insertion make, one method each, with Windows' own values and
// record layouts. Everything that decides (which input passes, what a record holds, which text a
// failure gets) stays above this layer. Two implementations: the simulated one, which behaves as
// the code relies on and records what was asked, and, in the Windows build, Win32 itself; the
// factory function picks the one of the build.
//
// Hook and window procedures run on the thread that installed the hook or created the window,
// inside that thread's message retrieval (peek_message, wait_for_input), as on Windows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform {

// A Win32 error code (GetLastError) and the system's text for it.
struct SystemError {
  std::uint32_t code = 0;
  std::string text;
  bool operator==(const SystemError&) const = default;
};

template <class T = void>
using SystemResult = std::expected<T, SystemError>;

// Opaque handles; 0 is no handle.
using DesktopHandle = std::uintptr_t;
using ModuleHandle = std::uintptr_t;
using WindowHandle = std::uintptr_t;
using HookHandle = std::uintptr_t;
using DpiContext = std::uintptr_t;

struct IntPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const IntPoint&) const = default;
};

// A rectangle as Windows gives it: left, top, right, bottom.
struct IntRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const IntRect&) const = default;
};

// A thread message as PeekMessageW gives it (the window is 0 for a thread message).
struct ThreadMessage {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

// The hook data records, laid out as KBDLLHOOKSTRUCT and MSLLHOOKSTRUCT on 64-bit Windows, so
// that a hook procedure reads the same bytes on either implementation.
struct KeyboardHookData {
  std::uint32_t virtual_key = 0;
  std::uint32_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
};
struct MouseHookData {
  IntPoint point;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
};
static_assert(sizeof(KeyboardHookData) == 24 && sizeof(MouseHookData) == 32);

// A hook procedure and a window procedure, with Windows' arguments and results. The lparam of a
// low-level hook points to a KeyboardHookData or MouseHookData.
using HookProcedure = std::intptr_t (*)(int code, std::uintptr_t wparam, std::intptr_t lparam);
using WindowProcedure = std::intptr_t (*)(WindowHandle window, std::uint32_t message,
                                          std::uintptr_t wparam, std::intptr_t lparam);
// Called when the input desktop switched.
using DesktopSwitchProcedure = void (*)();

// One SendInput record: the 40-byte INPUT of 64-bit Windows, byte for byte.
using InputRecord = std::array<std::byte, 40>;

namespace win32_values {
inline constexpr int hook_keyboard_ll = 13;  // WH_KEYBOARD_LL
inline constexpr int hook_mouse_ll = 14;     // WH_MOUSE_LL
inline constexpr std::uint32_t wm_quit = 0x0012;
inline constexpr std::uint32_t wm_input = 0x00FF;
inline constexpr std::uint32_t wm_inputlangchangerequest = 0x0050;
inline constexpr std::uint32_t wm_wtssession_change = 0x02B1;
inline constexpr std::uint32_t raw_input_sink = 0x100;    // RIDEV_INPUTSINK
inline constexpr std::uint32_t raw_input_remove = 0x001;  // RIDEV_REMOVE
inline constexpr std::uint32_t desktop_capture_access = 0x2B;
// GetSystemMetrics indices.
inline constexpr int sm_cxscreen = 0;
inline constexpr int sm_cyscreen = 1;
inline constexpr int sm_xvirtualscreen = 76;
inline constexpr int sm_yvirtualscreen = 77;
inline constexpr int sm_cxvirtualscreen = 78;
inline constexpr int sm_cyvirtualscreen = 79;
}  // namespace win32_values

class InputSystem {
 public:
  virtual ~InputSystem() = default;

  // ---- sessions and desktops
  [[nodiscard]] virtual SystemResult<std::uint32_t>
  process_session_id() = 0;                            // ProcessIdToSessionId
  virtual std::uint32_t active_console_session() = 0;  // WTSGetActiveConsoleSessionId
  [[nodiscard]] virtual SystemResult<DesktopHandle> open_input_desktop(std::uint32_t access) = 0;
  virtual void close_desktop(DesktopHandle desktop) = 0;
  [[nodiscard]] virtual SystemResult<> set_thread_desktop(DesktopHandle desktop) = 0;
  [[nodiscard]] virtual SystemResult<DesktopHandle> thread_desktop() = 0;  // GetThreadDesktop
  // GetUserObjectInformationW UOI_IO: whether the desktop receives input.
  [[nodiscard]] virtual SystemResult<bool> desktop_receives_input(DesktopHandle desktop) = 0;
  // GetUserObjectInformationW UOI_NAME into a 128-byte buffer: the UTF-16 units read back, as
  // many as the system reported (trailing NULs included).
  [[nodiscard]] virtual SystemResult<std::u16string> desktop_name(DesktopHandle desktop) = 0;

  // ---- threads and messages
  virtual std::uint32_t current_thread_id() = 0;
  // SetThreadDescription of the calling thread.
  virtual void set_thread_name(std::u16string_view name) = 0;
  // SetThreadDpiAwarenessContext(PER_MONITOR_AWARE_V2): the previous context, 0 on failure.
  virtual DpiContext set_per_monitor_dpi_awareness() = 0;
  virtual void restore_dpi_awareness(DpiContext previous) = 0;
  [[nodiscard]] virtual SystemResult<> post_thread_message(std::uint32_t thread,
                                                           std::uint32_t message,
                                                           std::uintptr_t wparam,
                                                           std::intptr_t lparam) = 0;
  // PeekMessageW(any window, all messages, PM_REMOVE).
  virtual std::optional<ThreadMessage> peek_message() = 0;
  virtual void dispatch_message(const ThreadMessage& message) = 0;
  // MsgWaitForMultipleObjectsEx(no handles, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE).
  [[nodiscard]] virtual SystemResult<> wait_for_input(std::uint32_t timeout_ms) = 0;

  // ---- hooks and the Raw Input window
  [[nodiscard]] virtual SystemResult<ModuleHandle>
  module_handle() = 0;  // GetModuleHandleW(nullptr)
  [[nodiscard]] virtual SystemResult<> register_window_class(std::u16string_view name,
                                                             WindowProcedure procedure,
                                                             ModuleHandle module) = 0;
  virtual void unregister_window_class(std::u16string_view name, ModuleHandle module) = 0;
  // CreateWindowExW of a message-only window (parent HWND_MESSAGE) of a registered class.
  [[nodiscard]] virtual SystemResult<WindowHandle> create_message_window(
      std::u16string_view class_name, ModuleHandle module) = 0;
  virtual void destroy_window(WindowHandle window) = 0;
  virtual std::intptr_t default_window_procedure(WindowHandle window, std::uint32_t message,
                                                 std::uintptr_t wparam, std::intptr_t lparam) = 0;
  // RegisterRawInputDevices with one device; target 0 for none.
  [[nodiscard]] virtual SystemResult<> register_raw_input(std::uint16_t usage_page,
                                                          std::uint16_t usage, std::uint32_t flags,
                                                          WindowHandle target) = 0;
  // GetRawInputData(lparam, RID_INPUT, buffer, header size): the bytes copied, or -1.
  virtual std::int32_t raw_input_data(std::intptr_t lparam, std::span<std::byte> buffer,
                                      std::uint32_t header_size) = 0;
  [[nodiscard]] virtual SystemResult<HookHandle> set_windows_hook(int type, HookProcedure procedure,
                                                                  ModuleHandle module) = 0;
  virtual void unhook(HookHandle hook) = 0;
  virtual std::intptr_t call_next_hook(int code, std::uintptr_t wparam, std::intptr_t lparam) = 0;
  // SetWinEventHook of EVENT_SYSTEM_DESKTOPSWITCH for every process and thread, out of context:
  // the procedure runs on the calling thread inside its message retrieval, once for each switch
  // of the input desktop.
  [[nodiscard]] virtual SystemResult<HookHandle> watch_desktop_switches(
      DesktopSwitchProcedure procedure) = 0;
  virtual void unwatch_desktop_switches(HookHandle watch) = 0;  // UnhookWinEvent
  // WTSRegisterSessionNotification(NOTIFY_FOR_THIS_SESSION): the window gets
  // WM_WTSSESSION_CHANGE when this session connects to the console or leaves it.
  [[nodiscard]] virtual SystemResult<> watch_sessions(WindowHandle window) = 0;
  virtual void unwatch_sessions(WindowHandle window) = 0;  // WTSUnRegisterSessionNotification

  // ---- cursor, keys, monitors
  [[nodiscard]] virtual SystemResult<IntPoint> physical_cursor_pos() = 0;
  [[nodiscard]] virtual SystemResult<> set_physical_cursor_pos(IntPoint point) = 0;
  // Whether an inserted move that a low-level hook sees leaves the pointer where it was. Wine 8
  // moves its cursor only once the hooks let the move pass, after SendInput decided the pointer
  // had not moved, so it never warps the X pointer there; the insertion then places the cursor
  // itself. Windows moves the cursor past any hook: false there.
  virtual bool inserted_moves_need_cursor_placement() { return false; }
  // Whether a move a low-level hook swallowed leaves the cursor behind a pointer that moved on.
  // Wine 8 takes each X pointer position as a move to it and reports its Raw Input as the distance
  // from its cursor, which a swallowed move leaves where it was: every report would count the
  // whole way since the hold began. The capture then measures held motion in the hook, from the
  // position of the last held move, and leaves the cursor in place as Windows does (placing it
  // with the pointer would move the X pointer, and each such move comes back as one more event).
  // Windows keeps the cursor in place and reports the device's own motion: false there.
  virtual bool swallowed_moves_leave_cursor_behind() { return false; }
  // Whether a hardware move can reach the hooks long after it was made, behind newer ones and
  // behind the capture's own cursor placements, still carrying the position and time it had then.
  // Wine's X11 driver turns the pointer events of an X window into mouse input only when the
  // thread owning that window next takes its messages, and it drops stale motion only on the
  // thread that moved the pointer: a busy thread whose window lies under the pointer (a Portal's)
  // hands in positions the pointer has left, and each placement of the cursor over that window
  // makes one more. Such a move is older than the newest position the capture knows. Windows
  // delivers moves in order as they are made: false there.
  virtual bool moves_can_arrive_late() { return false; }
  // GetTickCount: the clock of the hook records' and messages' times.
  virtual std::uint32_t tick_count() = 0;
  virtual std::int16_t async_key_state(int virtual_key) = 0;
  // EnumDisplayMonitors over all monitors: each monitor's rectangle in enumeration order.
  [[nodiscard]] virtual SystemResult<std::vector<IntRect>> monitors() = 0;
  // MonitorFromPoint(MONITOR_DEFAULTTONEAREST) then GetMonitorInfoW: rcMonitor.
  [[nodiscard]] virtual SystemResult<IntRect> monitor_rect_near(IntPoint point) = 0;
  // How many display changes (a display mode, a monitor added or removed) this process has been
  // told of, or nothing while it is told of none. Monitors and metrics read under one count are
  // what a new read would give for as long as the count stays the same.
  virtual std::optional<std::uint64_t> display_changes() { return std::nullopt; }

  // ---- insertion
  // SendInput with the record size 40: the count inserted; last_error() tells why not all.
  virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;
  virtual std::uint32_t last_error() = 0;
  virtual std::int32_t system_metric(int index) = 0;
  virtual WindowHandle foreground_window() = 0;
  [[nodiscard]] virtual SystemResult<> post_message(WindowHandle window, std::uint32_t message,
                                                    std::uintptr_t wparam,
                                                    std::intptr_t lparam) = 0;
  // The Magnification calls; false on failure (last_error() tells why).
  virtual bool mag_initialize() = 0;
  virtual bool mag_show_system_cursor(bool show) = 0;
  virtual bool mag_uninitialize() = 0;
};

// The build's input system: Win32 in the Windows build, the simulated system elsewhere (there
// is no Windows input to reach there). One per process.
std::shared_ptr<InputSystem> make_input_system();

// "WIN32_ERROR(5)": how SendInput and Magnification failures show the thread's last error.
std::string win32_error_code(std::uint32_t code);

}  // namespace quillmere::platform
