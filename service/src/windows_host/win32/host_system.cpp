// The Win32 service control manager and host calls.
#include "windows_host/win32/host_system.hpp"

#include <sddl.h>
#include <windows.h>

#include <mutex>

#include "quillmere/base/utf8.hpp"
#include "quillmere/service/windows_host.hpp"
#include "windows_host/system.hpp"

namespace quillmere::service::windows_host {
namespace {

std::wstring wide(std::string_view text) {
  const std::u16string units = base::utf8::to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

// StartServiceCtrlDispatcherW takes plain functions: the one service of the process is reached
// through these.
std::mutex dispatch_mutex;
ServiceManager::ServiceMain dispatched_main;
ServiceManager::ControlHandler registered_handler;
wchar_t dispatched_name[64];

void WINAPI service_main_entry(DWORD, LPWSTR*) {
  ServiceManager::ServiceMain main;
  {
    std::lock_guard lock(dispatch_mutex);
    main = dispatched_main;
  }
  if (main) main();
}

DWORD WINAPI control_entry(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceManager::ControlHandler handler;
  {
    std::lock_guard lock(dispatch_mutex);
    handler = registered_handler;
  }
  return handler ? handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
}

class Win32ServiceManager final : public ServiceManager {
 public:
  std::expected<void, SystemError> run_dispatcher(std::string_view name,
                                                  ServiceMain service_main) override {
    const std::wstring n = wide(name);
    {
      std::lock_guard lock(dispatch_mutex);
      dispatched_main = std::move(service_main);
      n.copy(dispatched_name, std::min<std::size_t>(n.size(), 63));
      dispatched_name[std::min<std::size_t>(n.size(), 63)] = L'\0';
    }
    SERVICE_TABLE_ENTRYW table[] = {{dispatched_name, service_main_entry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return std::unexpected(system::last_error());
    return {};
  }

  std::expected<StatusHandle, SystemError> register_handler(std::string_view name,
                                                            ControlHandler handler) override {
    {
      std::lock_guard lock(dispatch_mutex);
      registered_handler = std::move(handler);
    }
    const std::wstring n = wide(name);
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(n.c_str(), control_entry, nullptr);
    if (handle == nullptr) return std::unexpected(system::last_error());
    return reinterpret_cast<StatusHandle>(handle);
  }

  std::expected<void, SystemError> set_status(StatusHandle handle,
                                              const ServiceStatus& s) override {
    SERVICE_STATUS status{};
    status.dwServiceType = s.service_type;
    status.dwCurrentState = s.current_state;
    status.dwControlsAccepted = s.controls_accepted;
    status.dwWin32ExitCode = s.win32_exit_code;
    status.dwServiceSpecificExitCode = s.service_specific_exit_code;
    status.dwCheckPoint = s.check_point;
    status.dwWaitHint = s.wait_hint;
    if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &status))
      return std::unexpected(system::last_error());
    return {};
  }
};

class Win32Event final : public NodeReadyEvent {
 public:
  explicit Win32Event(HANDLE event) : event_(event) {}
  ~Win32Event() override { CloseHandle(event_); }
  std::expected<void, SystemError> set() override {
    if (!SetEvent(event_)) return std::unexpected(system::last_error());
    return {};
  }

 private:
  HANDLE event_;
};

class Win32HostSystem final : public HostSystem {
 public:
  std::expected<std::filesystem::path, SystemError> program_path() override {
    return system::running_program();
  }

  std::pair<std::uint32_t, std::filesystem::path> windows_directory() override {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {n, {}};
    return {n, std::filesystem::path(std::wstring(buffer, n))};
  }

  std::expected<std::shared_ptr<NodeReadyEvent>, SystemError> create_event(
      std::string_view name, std::string_view sddl) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring text = wide(sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
      return std::unexpected(system::last_error());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring n = wide(name);
    HANDLE event = CreateEventW(&attributes, TRUE, FALSE, n.c_str());
    const DWORD created = GetLastError();
    LocalFree(descriptor);
    if (event == nullptr) return std::unexpected(system::error_of(created));
    if (created == ERROR_ALREADY_EXISTS) {
      CloseHandle(event);
      return std::unexpected(system::error_of(ERROR_ALREADY_EXISTS));
    }
    return std::make_shared<Win32Event>(event);
  }
};

}  // namespace

std::shared_ptr<ServiceManager> win32_service_manager() {
  return std::make_shared<Win32ServiceManager>();
}

std::shared_ptr<HostSystem> win32_host_system() { return std::make_shared<Win32HostSystem>(); }

}  // namespace quillmere::service::windows_host
