// The Win32 window calls of the display notifications.

// The desktop header brings asio, which must see winsock2.h before windows.h does.
#include "quillmere/platform/windows/display_notifications.hpp"
// clang-format off
#include <windows.h>
#include <dbt.h>
#include <initguid.h>
// clang-format on

#include "quillmere/base/win32/system.hpp"

namespace quillmere::platform::windows::display_notifications {
namespace {

// GUID_DEVINTERFACE_MONITOR
const GUID monitor_interface = {
    0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

// The class is registered once per process, so one procedure serves it.
std::function<void(const Message&)>& procedure() {
  static std::function<void(const Message&)> p;
  return p;
}

LRESULT CALLBACK window_procedure(HWND window, UINT id, WPARAM wparam, LPARAM lparam) {
  if (auto& p = procedure()) {
    p(Message{reinterpret_cast<WindowHandle>(window), id, static_cast<std::uintptr_t>(wparam)});
  }
  return ::DefWindowProcW(window, id, wparam, lparam);
}

class Win32WindowApi final : public WindowApi {
 public:
  bool register_class(std::u16string_view name,
                      std::function<void(const Message&)> on_message) override {
    instance_ = ::GetModuleHandleW(nullptr);
    if (instance_ == nullptr) return false;
    procedure() = std::move(on_message);
    name_.assign(name.begin(), name.end());
    WNDCLASSW c{};
    c.lpfnWndProc = window_procedure;
    c.hInstance = instance_;
    c.lpszClassName = name_.c_str();
    return ::RegisterClassW(&c) != 0;
  }
  WindowHandle create_window(std::u16string_view name) override {
    const std::wstring title(name.begin(), name.end());
    thread_ = ::GetCurrentThreadId();
    return reinterpret_cast<WindowHandle>(::CreateWindowExW(0, name_.c_str(), title.c_str(),
                                                            WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                                            instance_, nullptr));
  }
  bool register_monitor_notifications(WindowHandle window) override {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = monitor_interface;
    notification_ = ::RegisterDeviceNotificationW(reinterpret_cast<HWND>(window), &filter,
                                                  DEVICE_NOTIFY_WINDOW_HANDLE);
    return notification_ != nullptr;
  }
  void unregister_monitor_notifications() override {
    if (notification_ != nullptr) ::UnregisterDeviceNotification(notification_);
    notification_ = nullptr;
  }
  bool destroy_window(WindowHandle window) override {
    return ::DestroyWindow(reinterpret_cast<HWND>(window)) != 0;
  }
  bool set_timer(WindowHandle window, std::uintptr_t id, std::chrono::milliseconds after) override {
    return ::SetTimer(reinterpret_cast<HWND>(window), id, static_cast<UINT>(after.count()),
                      nullptr) != 0;
  }
  bool kill_timer(WindowHandle window, std::uintptr_t id) override {
    return ::KillTimer(reinterpret_cast<HWND>(window), id) != 0;
  }
  int get_message(Message& out) override {
    const BOOL got = ::GetMessageW(&last_, nullptr, 0, 0);
    if (got > 0)
      out = {reinterpret_cast<WindowHandle>(last_.hwnd), last_.message,
             static_cast<std::uintptr_t>(last_.wParam)};
    return got > 0 ? 1 : got;
  }
  void dispatch(const Message&) override { ::DispatchMessageW(&last_); }
  void post_quit() override { ::PostThreadMessageW(thread_, WM_QUIT, 0, 0); }
  std::uint32_t last_error() override { return ::GetLastError(); }
  std::string error_text(std::uint32_t code) override { return base::win32::error_text(code); }

 private:
  HINSTANCE instance_ = nullptr;
  std::wstring name_;
  HDEVNOTIFY notification_ = nullptr;
  DWORD thread_ = 0;
  MSG last_{};
};

}  // namespace

std::unique_ptr<WindowApi> make_window_api() { return std::make_unique<Win32WindowApi>(); }

}  // namespace quillmere::platform::windows::display_notifications
