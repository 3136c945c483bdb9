// Elevated starts on Windows: the shell's "runas" verb shows the administrator-approval prompt
// (ERROR_CANCELLED, 1223, when the user declines); the service probe reads the service control
// manager.

#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

#include "quillmere/base/child_process.hpp"
#include "quillmere/base/win32/system.hpp"
#include "quillmere/configurator_kit/elevated_child.hpp"

namespace quillmere::configurator_kit {

namespace {

namespace win32 = base::win32;

class ShellElevatedProcess final : public ElevatedProcess {
 public:
  explicit ShellElevatedProcess(HANDLE process) : process_(process) {}

  std::optional<std::expected<std::int32_t, LaunchFailure>> wait(
      std::chrono::milliseconds limit) override {
    if (!process_.valid()) return std::nullopt;
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code))
      return std::expected<std::int32_t, LaunchFailure>(
          std::unexpected(LaunchFailure{::GetLastError(), win32::error_text(::GetLastError())}));
    process_.reset();
    return std::expected<std::int32_t, LaunchFailure>(static_cast<std::int32_t>(code));
  }
  void release() override { process_.reset(); }

 private:
  win32::Handle process_;
};

class ShellSystem final : public ElevationSystem {
 public:
  std::optional<std::filesystem::path> program_files_folder() const override {
    PWSTR folder = nullptr;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder))) {
      ::CoTaskMemFree(folder);
      return std::nullopt;
    }
    std::filesystem::path path(folder);
    ::CoTaskMemFree(folder);
    return path;
  }
  std::optional<std::filesystem::path> running_program() const override {
    auto path = base::process::running_program();
    if (!path) return std::nullopt;
    return *path;
  }
  std::expected<std::unique_ptr<ElevatedProcess>, LaunchFailure> start_elevated(
      const std::filesystem::path& program, std::string_view argument_line) override {
    const std::wstring file = program.wstring();
    const std::wstring parameters = win32::wide(argument_line);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&info)) {
      const DWORD error = ::GetLastError();
      return std::unexpected(LaunchFailure{error, win32::error_text(error)});
    }
    if (info.hProcess == nullptr) return std::unexpected(LaunchFailure{0, std::nullopt});
    return std::make_unique<ShellElevatedProcess>(info.hProcess);
  }
};

class ServiceControlManager final : public ServiceManagerSystem {
 public:
  std::expected<std::uint32_t, std::uint32_t> query_state(std::string_view name) override {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return std::unexpected(0u);
    const std::wstring wide = win32::wide(name);
    SC_HANDLE service = ::OpenServiceW(manager, wide.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) {
      const DWORD error = ::GetLastError();
      ::CloseServiceHandle(manager);
      return std::unexpected(static_cast<std::uint32_t>(error));
    }
    SERVICE_STATUS status{};
    const BOOL read = ::QueryServiceStatus(service, &status);
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    if (!read) return std::unexpected(0u);
    return static_cast<std::uint32_t>(status.dwCurrentState);
  }
};

constexpr std::string_view windows_programs[] = {"Quillmere.exe", "quillmere-core.exe",
                                                 "quillmere-portal.exe"};

bool real(const std::filesystem::path& path, bool directory) {
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
}

}  // namespace

std::unique_ptr<ElevationSystem> ElevationSystem::platform() {
  return std::make_unique<ShellSystem>();
}

std::shared_ptr<ServiceManagerSystem> ServiceManagerSystem::platform() {
  return std::make_shared<ServiceControlManager>();
}

std::span<const std::string_view> InstallLayout::program_files() { return windows_programs; }

bool InstallLayout::is_real_file(const std::filesystem::path& path) { return real(path, false); }
bool InstallLayout::is_real_directory(const std::filesystem::path& path) {
  return real(path, true);
}

}  // namespace quillmere::configurator_kit
