// Elevated starts on Windows: the shell's "runas" verb shows the administrator-approval prompt
// (ERROR_CANCELLED, 1223, when the user declines).

// windows.h first: the shell's header needs its definitions.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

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

}  // namespace

std::unique_ptr<ElevationSystem> ElevationSystem::platform() {
  return std::make_unique<ShellSystem>();
}

}  // namespace quillmere::configurator_kit
