// The input system of the Windows build: each method is the Win32 call it names.

#include "quillmere/base/win32/system.hpp"

#include <windows.h>
//
#include <wtsapi32.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quillmere/platform/input_system.hpp"
#include "quillmere/platform/windows/display_notifications.hpp"

namespace quillmere::platform {

namespace {

static_assert(sizeof(void*) == 8, "the record layouts are those of 64-bit Windows");
static_assert(sizeof(INPUT) == 40);
static_assert(sizeof(KBDLLHOOKSTRUCT) == sizeof(KeyboardHookData));
static_assert(sizeof(MSLLHOOKSTRUCT) == sizeof(MouseHookData));
static_assert(offsetof(KBDLLHOOKSTRUCT, dwExtraInfo) == offsetof(KeyboardHookData, extra_info));
static_assert(offsetof(MSLLHOOKSTRUCT, dwExtraInfo) == offsetof(MouseHookData, extra_info));

SystemError last_system_error() {
  const DWORD code = ::GetLastError();
  return SystemError{code, base::win32::error_text(code)};
}

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

template <class F>
F library_function(const wchar_t* library, const char* name) {
  HMODULE module = ::GetModuleHandleW(library);
  if (module == nullptr) module = ::LoadLibraryW(library);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

using MagBool = BOOL(WINAPI*)();
using MagShow = BOOL(WINAPI*)(BOOL);
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Only Wine's ntdll has this export.
bool under_wine() { return base::win32::running_under_wine(); }

// The desktop-switch procedure of the thread that watches: out-of-context events arrive on it.
thread_local DesktopSwitchProcedure desktop_switched = nullptr;

void CALLBACK on_win_event(HWINEVENTHOOK, DWORD event, HWND, LONG, LONG, DWORD, DWORD) {
  if (event == EVENT_SYSTEM_DESKTOPSWITCH && desktop_switched != nullptr) desktop_switched();
}

BOOL CALLBACK collect_monitor(HMONITOR, HDC, LPRECT rect, LPARAM data) {
  reinterpret_cast<std::vector<IntRect>*>(data)->push_back(
      IntRect{rect->left, rect->top, rect->right, rect->bottom});
  return TRUE;
}

class Win32InputSystem final : public InputSystem {
 public:
  SystemResult<std::uint32_t> process_session_id() override {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
      return std::unexpected(last_system_error());
    }
    return session;
  }
  std::uint32_t active_console_session() override { return ::WTSGetActiveConsoleSessionId(); }
  SystemResult<DesktopHandle> open_input_desktop(std::uint32_t access) override {
    HDESK desktop = ::OpenInputDesktop(0, FALSE, access);
    if (desktop == nullptr) return std::unexpected(last_system_error());
    return reinterpret_cast<DesktopHandle>(desktop);
  }
  void close_desktop(DesktopHandle desktop) override {
    ::CloseDesktop(reinterpret_cast<HDESK>(desktop));
  }
  SystemResult<> set_thread_desktop(DesktopHandle desktop) override {
    if (!::SetThreadDesktop(reinterpret_cast<HDESK>(desktop))) {
      return std::unexpected(last_system_error());
    }
    return {};
  }
  SystemResult<DesktopHandle> thread_desktop() override {
    HDESK desktop = ::GetThreadDesktop(::GetCurrentThreadId());
    if (desktop == nullptr) return std::unexpected(last_system_error());
    return reinterpret_cast<DesktopHandle>(desktop);
  }
  SystemResult<bool> desktop_receives_input(DesktopHandle desktop) override {
    BOOL receives = FALSE;
    DWORD needed = 0;
    if (!::GetUserObjectInformationW(reinterpret_cast<HANDLE>(desktop), UOI_IO, &receives,
                                     sizeof(receives), &needed)) {
      return std::unexpected(last_system_error());
    }
    return receives != FALSE;
  }
  SystemResult<std::u16string> desktop_name(DesktopHandle desktop) override {
    wchar_t name[64] = {};
    DWORD needed = 0;
    if (!::GetUserObjectInformationW(reinterpret_cast<HANDLE>(desktop), UOI_NAME, name,
                                     sizeof(name), &needed)) {
      return std::unexpected(last_system_error());
    }
    const std::size_t units = std::min<std::size_t>(needed, sizeof(name)) / sizeof(wchar_t);
    return std::u16string(name, name + units);
  }

  std::uint32_t current_thread_id() override { return ::GetCurrentThreadId(); }
  void set_thread_name(std::u16string_view name) override {
    static const auto set =
        library_function<SetDescription>(L"kernel32.dll", "SetThreadDescription");
    if (set) set(::GetCurrentThread(), wide(name).c_str());
  }
  DpiContext set_per_monitor_dpi_awareness() override {
    return reinterpret_cast<DpiContext>(
        ::SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
  }
  void restore_dpi_awareness(DpiContext previous) override {
    ::SetThreadDpiAwarenessContext(reinterpret_cast<DPI_AWARENESS_CONTEXT>(previous));
  }
  SystemResult<> post_thread_message(std::uint32_t thread, std::uint32_t message,
                                     std::uintptr_t wparam, std::intptr_t lparam) override {
    if (!::PostThreadMessageW(thread, message, wparam, lparam)) {
      return std::unexpected(last_system_error());
    }
    return {};
  }
  std::optional<ThreadMessage> peek_message() override {
    MSG msg{};
    if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return std::nullopt;
    return ThreadMessage{reinterpret_cast<WindowHandle>(msg.hwnd), msg.message, msg.wParam,
                         msg.lParam};
  }
  void dispatch_message(const ThreadMessage& message) override {
    MSG msg{};
    msg.hwnd = reinterpret_cast<HWND>(message.window);
    msg.message = message.message;
    msg.wParam = message.wparam;
    msg.lParam = message.lparam;
    ::DispatchMessageW(&msg);
  }
  SystemResult<> wait_for_input(std::uint32_t timeout_ms) override {
    if (::MsgWaitForMultipleObjectsEx(0, nullptr, timeout_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
        WAIT_FAILED) {
      return std::unexpected(last_system_error());
    }
    return {};
  }

  SystemResult<ModuleHandle> module_handle() override {
    HMODULE module = ::GetModuleHandleW(nullptr);
    if (module == nullptr) return std::unexpected(last_system_error());
    return reinterpret_cast<ModuleHandle>(module);
  }
  SystemResult<> register_window_class(std::u16string_view name, WindowProcedure procedure,
                                       ModuleHandle module) override {
    const std::wstring class_name = wide(name);
    WNDCLASSW wc{};
    // The procedure takes the window as our integer handle, passed as the HWND it is (one
    // pointer-sized argument either way); the cast goes through void(*)(), the type GCC lets
    // stand for any function type.
    wc.lpfnWndProc = reinterpret_cast<WNDPROC>(reinterpret_cast<void (*)()>(procedure));
    wc.hInstance = reinterpret_cast<HINSTANCE>(module);
    wc.lpszClassName = class_name.c_str();
    if (::RegisterClassW(&wc) == 0) return std::unexpected(last_system_error());
    return {};
  }
  void unregister_window_class(std::u16string_view name, ModuleHandle module) override {
    ::UnregisterClassW(wide(name).c_str(), reinterpret_cast<HINSTANCE>(module));
  }
  SystemResult<WindowHandle> create_message_window(std::u16string_view class_name,
                                                   ModuleHandle module) override {
    HWND window =
        ::CreateWindowExW(0, wide(class_name).c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                          nullptr, reinterpret_cast<HINSTANCE>(module), nullptr);
    if (window == nullptr) return std::unexpected(last_system_error());
    return reinterpret_cast<WindowHandle>(window);
  }
  void destroy_window(WindowHandle window) override {
    ::DestroyWindow(reinterpret_cast<HWND>(window));
  }
  std::intptr_t default_window_procedure(WindowHandle window, std::uint32_t message,
                                         std::uintptr_t wparam, std::intptr_t lparam) override {
    return ::DefWindowProcW(reinterpret_cast<HWND>(window), message, wparam, lparam);
  }
  SystemResult<> register_raw_input(std::uint16_t usage_page, std::uint16_t usage,
                                    std::uint32_t flags, WindowHandle target) override {
    RAWINPUTDEVICE device{usage_page, usage, flags, reinterpret_cast<HWND>(target)};
    if (!::RegisterRawInputDevices(&device, 1, sizeof(device))) {
      return std::unexpected(last_system_error());
    }
    return {};
  }
  std::int32_t raw_input_data(std::intptr_t lparam, std::span<std::byte> buffer,
                              std::uint32_t header_size) override {
    UINT size = static_cast<UINT>(buffer.size());
    return static_cast<std::int32_t>(::GetRawInputData(
        reinterpret_cast<HRAWINPUT>(lparam), RID_INPUT, buffer.data(), &size, header_size));
  }
  SystemResult<HookHandle> set_windows_hook(int type, HookProcedure procedure,
                                            ModuleHandle module) override {
    HHOOK hook = ::SetWindowsHookExW(type, reinterpret_cast<HOOKPROC>(procedure),
                                     reinterpret_cast<HINSTANCE>(module), 0);
    if (hook == nullptr) return std::unexpected(last_system_error());
    return reinterpret_cast<HookHandle>(hook);
  }
  void unhook(HookHandle hook) override { ::UnhookWindowsHookEx(reinterpret_cast<HHOOK>(hook)); }
  std::intptr_t call_next_hook(int code, std::uintptr_t wparam, std::intptr_t lparam) override {
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
  }
  SystemResult<HookHandle> watch_desktop_switches(DesktopSwitchProcedure procedure) override {
    HWINEVENTHOOK hook = ::SetWinEventHook(EVENT_SYSTEM_DESKTOPSWITCH, EVENT_SYSTEM_DESKTOPSWITCH,
                                           nullptr, on_win_event, 0, 0, WINEVENT_OUTOFCONTEXT);
    if (hook == nullptr) return std::unexpected(last_system_error());
    desktop_switched = procedure;
    return reinterpret_cast<HookHandle>(hook);
  }
  void unwatch_desktop_switches(HookHandle watch) override {
    ::UnhookWinEvent(reinterpret_cast<HWINEVENTHOOK>(watch));
    desktop_switched = nullptr;
  }
  SystemResult<> watch_sessions(WindowHandle window) override {
    if (!::WTSRegisterSessionNotification(reinterpret_cast<HWND>(window),
                                          NOTIFY_FOR_THIS_SESSION)) {
      return std::unexpected(last_system_error());
    }
    return {};
  }
  void unwatch_sessions(WindowHandle window) override {
    ::WTSUnRegisterSessionNotification(reinterpret_cast<HWND>(window));
  }

  SystemResult<IntPoint> physical_cursor_pos() override {
    POINT p{};
    if (!::GetPhysicalCursorPos(&p)) return std::unexpected(last_system_error());
    return IntPoint{p.x, p.y};
  }
  SystemResult<> set_physical_cursor_pos(IntPoint point) override {
    if (!::SetPhysicalCursorPos(point.x, point.y)) return std::unexpected(last_system_error());
    return {};
  }
  bool inserted_moves_need_cursor_placement() override { return under_wine(); }
  bool swallowed_moves_leave_cursor_behind() override { return under_wine(); }
  bool moves_can_arrive_late() override { return under_wine(); }
  std::uint32_t tick_count() override { return ::GetTickCount(); }
  std::int16_t async_key_state(int virtual_key) override { return ::GetAsyncKeyState(virtual_key); }
  SystemResult<std::vector<IntRect>> monitors() override {
    std::vector<IntRect> rects;
    if (!::EnumDisplayMonitors(nullptr, nullptr, collect_monitor,
                               reinterpret_cast<LPARAM>(&rects))) {
      return std::unexpected(last_system_error());
    }
    return rects;
  }
  std::optional<std::uint64_t> display_changes() override {
    return windows::display_notifications::changes_heard();
  }
  SystemResult<IntRect> monitor_rect_near(IntPoint point) override {
    HMONITOR monitor = ::MonitorFromPoint(POINT{point.x, point.y}, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (monitor == nullptr || !::GetMonitorInfoW(monitor, &info)) {
      return std::unexpected(last_system_error());
    }
    return IntRect{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right,
                   info.rcMonitor.bottom};
  }

  std::uint32_t send_input(std::span<const InputRecord> records) override {
    std::vector<INPUT> inputs(records.size());
    if (!records.empty()) std::memcpy(inputs.data(), records.data(), records.size_bytes());
    return ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }
  std::uint32_t last_error() override { return ::GetLastError(); }
  std::int32_t system_metric(int index) override { return ::GetSystemMetrics(index); }
  WindowHandle foreground_window() override {
    return reinterpret_cast<WindowHandle>(::GetForegroundWindow());
  }
  SystemResult<> post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) override {
    if (!::PostMessageW(reinterpret_cast<HWND>(window), message, wparam, lparam)) {
      return std::unexpected(last_system_error());
    }
    return {};
  }
  // The Magnification API is loaded when first used (not every Windows has it installed).
  bool mag_initialize() override {
    static const auto call = library_function<MagBool>(L"Magnification.dll", "MagInitialize");
    return call != nullptr && call() != FALSE;
  }
  bool mag_show_system_cursor(bool show) override {
    static const auto call = library_function<MagShow>(L"Magnification.dll", "MagShowSystemCursor");
    return call != nullptr && call(show ? TRUE : FALSE) != FALSE;
  }
  bool mag_uninitialize() override {
    static const auto call = library_function<MagBool>(L"Magnification.dll", "MagUninitialize");
    return call != nullptr && call() != FALSE;
  }
};

}  // namespace

std::shared_ptr<InputSystem> make_input_system() { return std::make_shared<Win32InputSystem>(); }

}  // namespace quillmere::platform
