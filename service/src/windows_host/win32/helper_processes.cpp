// The helper's job object, anonymous pipes and CreateProcessAsUserW.
#include <windows.h>

#include <optional>
#include <vector>

#include "quillmere/base/utf8.hpp"
#include "quillmere/base/win32/system.hpp"
#include "quillmere/service/simulated_host.hpp"
#include "windows_host/system.hpp"

namespace quillmere::service::windows_host {

HANDLE token_handle(const Token& token);

namespace {

std::wstring wide(std::string_view text) {
  const std::u16string units = base::utf8::to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

// Wine gives a new process the window station and desktop of the handles it inherits, or else
// those of the process and thread that start it: the service's own, which Wine draws nowhere. The
// desktop its start names moves only its first thread there, and every thread it starts later
// begins on that first desktop, so what those threads insert, copy or show never reaches the
// screen. Under Wine the helper inherits the console station and its Default desktop instead
// (opened by name within the station, as a service reaches the interactive desktop).
class WineConsoleDesktop {
 public:
  WineConsoleDesktop() {
    station_ = OpenWindowStationW(L"WinSta0", TRUE, MAXIMUM_ALLOWED);
    if (station_ == nullptr) return;
    HWINSTA own = GetProcessWindowStation();
    if (own == nullptr || !SetProcessWindowStation(station_)) return;
    desktop_ = OpenDesktopW(L"Default", 0, TRUE, MAXIMUM_ALLOWED);
    SetProcessWindowStation(own);
  }
  ~WineConsoleDesktop() {
    if (desktop_ != nullptr) CloseDesktop(desktop_);
    if (station_ != nullptr) CloseWindowStation(station_);
  }
  WineConsoleDesktop(const WineConsoleDesktop&) = delete;
  WineConsoleDesktop& operator=(const WineConsoleDesktop&) = delete;

  // Both handles, or none when either could not be opened.
  std::vector<HANDLE> handles() const {
    if (station_ == nullptr || desktop_ == nullptr) return {};
    return {station_, desktop_};
  }

 private:
  HWINSTA station_ = nullptr;
  HDESK desktop_ = nullptr;
};

class KillOnCloseJob final : public HelperJob {
 public:
  explicit KillOnCloseJob(HANDLE job) : job(job) {}
  ~KillOnCloseJob() override { CloseHandle(job); }
  HANDLE job;
};

class Win32Process final : public HelperProcess {
 public:
  Win32Process(HANDLE process, DWORD id) : process_(process), id_(id) {}
  ~Win32Process() override { CloseHandle(process_); }
  std::expected<void, SystemError> terminate() override {
    if (!TerminateProcess(process_, 0)) return std::unexpected(system::last_error());
    return {};
  }
  std::expected<bool, SystemError> wait(std::uint32_t milliseconds) override {
    const DWORD result = WaitForSingleObject(process_, milliseconds);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_TIMEOUT) return false;
    return std::unexpected(system::last_error());
  }
  std::uint32_t id() const override { return id_; }

 private:
  HANDLE process_;
  DWORD id_;
};

class Win32Helpers final : public HelperProcesses {
 public:
  std::expected<std::unique_ptr<HelperJob>, SystemError> create_job() override {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return std::unexpected(system::last_error());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const SystemError error = system::last_error();
      CloseHandle(job);
      return std::unexpected(error);
    }
    return std::make_unique<KillOnCloseJob>(job);
  }

  std::expected<HelperPipe, SystemError> create_pipe(bool helper_reads) override {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) return std::unexpected(system::last_error());
    HelperPipe pipe{OwnedPipe(reinterpret_cast<PipeHandle>(read)),
                    OwnedPipe(reinterpret_cast<PipeHandle>(write))};
    // The service's own end stays in the service.
    if (!SetHandleInformation(helper_reads ? write : read, HANDLE_FLAG_INHERIT, 0))
      return std::unexpected(system::last_error());
    return pipe;
  }

  std::expected<std::unique_ptr<HelperProcess>, SystemError> create_process(
      const Token& token, HelperJob& job, const LaunchCommand& command, PipeHandle input,
      PipeHandle output) override {
    HANDLE job_handle = static_cast<KillOnCloseJob&>(job).job;
    std::vector<HANDLE> inherited = {reinterpret_cast<HANDLE>(input),
                                     reinterpret_cast<HANDLE>(output)};
    std::optional<WineConsoleDesktop> console;
    if (base::win32::running_under_wine()) {
      console.emplace();
      const std::vector<HANDLE> more = console->handles();
      inherited.insert(inherited.end(), more.begin(), more.end());
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(list, 2, 0, &size))
      return std::unexpected(system::last_error());
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_handle,
                                   sizeof job_handle, nullptr, nullptr) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const SystemError error = system::last_error();
      DeleteProcThreadAttributeList(list);
      return std::unexpected(error);
    }
    std::wstring application = command.application.wstring();
    std::wstring line = wide(command.command_line);
    std::wstring desktop = wide(command.desktop);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.lpDesktop = desktop.data();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = nullptr;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION created{};
    const BOOL ok =
        CreateProcessAsUserW(token_handle(token), application.c_str(), line.data(), nullptr,
                             nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                             nullptr, nullptr, &startup.StartupInfo, &created);
    const SystemError error = system::last_error();
    DeleteProcThreadAttributeList(list);
    if (!ok) return std::unexpected(error);
    CloseHandle(created.hThread);
    return std::make_unique<Win32Process>(created.hProcess, created.dwProcessId);
  }
};

}  // namespace

std::shared_ptr<HelperProcesses> real_helper_processes() {
  return std::make_shared<Win32Helpers>();
}

}  // namespace quillmere::service::windows_host
