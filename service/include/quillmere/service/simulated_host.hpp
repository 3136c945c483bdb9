#pragma once
// The simulated service control manager, host calls and session table: the service mode runs
// over them on this system (in the foreground, SIGTERM and SIGINT as stop controls, every status
// report a line on standard output), and tests script them. Helper processes are real
// (real_helper_processes).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/service/session_helper.hpp"
#include "quillmere/service/windows_host.hpp"

namespace quillmere::service::windows_host {

// "service status: state=4 controls=5 exit_code=0 specific_exit_code=0 check_point=0
// wait_hint=0 type=16"
std::string status_line(const ServiceStatus& status);

class SimulatedServiceManager final : public ServiceManager {
 public:
  struct Options {
    // Turn SIGTERM and SIGINT into STOP controls while the dispatcher runs.
    bool stop_on_signals = false;
    // Called with status_line() of every report.
    std::function<void(const std::string&)> status_line;
  };
  SimulatedServiceManager();
  explicit SimulatedServiceManager(Options options);

  [[nodiscard]] std::expected<void, SystemError> run_dispatcher(std::string_view name,
                                                                ServiceMain service_main) override;
  [[nodiscard]] std::expected<StatusHandle, SystemError> register_handler(
      std::string_view name, ControlHandler handler) override;
  [[nodiscard]] std::expected<void, SystemError> set_status(StatusHandle handle,
                                                            const ServiceStatus& status) override;

  // Delivers a control to the registered handler; none when no handler is registered.
  std::optional<std::uint32_t> send_control(std::uint32_t control);
  std::vector<ServiceStatus> reports() const;
  // Waits until a report of that state was made.
  bool wait_for_state(std::uint32_t state, std::chrono::milliseconds limit) const;
  void fail_registration(SystemError error);
  // Reports of that state fail with the error (and are not recorded).
  void fail_reports(std::uint32_t state, SystemError error);

 private:
  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ControlHandler handler_;
  std::vector<ServiceStatus> reports_;
  std::optional<SystemError> registration_failure_;
  std::map<std::uint32_t, SystemError> report_failures_;
};

class SimulatedHostSystem final : public HostSystem {
 public:
  struct Options {
    std::optional<std::filesystem::path> program;  // none: the running program file
    std::uint32_t windows_length = 10;             // what GetSystemWindowsDirectoryW returns
    std::filesystem::path windows = "C:\\Windows";
    // The events' names are machine-wide; this scope keeps those of one service data folder
    // apart from those of another on the same machine.
    std::string event_scope;
  };
  SimulatedHostSystem();
  explicit SimulatedHostSystem(Options options);

  [[nodiscard]] std::expected<std::filesystem::path, SystemError> program_path() override;
  std::pair<std::uint32_t, std::filesystem::path> windows_directory() override;
  [[nodiscard]] std::expected<std::shared_ptr<NodeReadyEvent>, SystemError> create_event(
      std::string_view name, std::string_view sddl) override;

  void fail_program_path(SystemError error);
  // The security descriptors the events were created with, in order.
  std::vector<std::string> event_descriptors() const;
  // How many times an event of this system was set.
  std::uint32_t events_set() const;

  struct Shared;

 private:
  Options options_;
  std::optional<SystemError> program_failure_;
  std::shared_ptr<Shared> shared_;
};

// The session table: the console session, the sessions' sign-in state and the processes with
// their images and tokens. Safe from several threads.
class SimulatedSessions final : public SessionSystem {
 public:
  struct Process {
    ProcessEntry entry;
    std::optional<std::filesystem::path> image;  // none: OpenProcess fails (access denied)
    std::optional<TokenFacts> token;             // none: OpenProcessToken fails
    bool duplicate_fails = false;
  };
  // Console session 1 with a user signed in and its LocalSystem winlogon.exe at
  // {windows}\System32\winlogon.exe.
  explicit SimulatedSessions(const std::filesystem::path& windows = "C:\\Windows");

  std::uint32_t active_console_session() override;
  [[nodiscard]] std::expected<std::optional<SessionInfo>, SystemError> query_session_info(
      std::uint32_t session) override;
  [[nodiscard]] std::expected<std::vector<ProcessEntry>, SystemError> enumerate_processes()
      override;
  [[nodiscard]] std::expected<std::filesystem::path, SystemError> process_image(
      std::uint32_t pid) override;
  [[nodiscard]] std::expected<std::unique_ptr<Token>, SystemError> open_process_token(
      std::uint32_t pid) override;
  [[nodiscard]] std::expected<TokenFacts, SystemError> token_facts(const Token& token) override;
  [[nodiscard]] std::expected<std::unique_ptr<Token>, SystemError> duplicate_primary(
      const Token& token) override;

  void set_console(std::uint32_t session);
  // The session's information buffer: its size and whether somebody is signed in.
  void set_session(std::uint32_t session, SessionInfo info);
  void set_processes(std::vector<Process> processes);
  // A LocalSystem winlogon.exe of the session at its proper image path.
  Process winlogon(std::uint32_t session, std::uint32_t pid) const;
  // The system's explorer.exe of the session, running as the signed-in user.
  Process explorer(std::uint32_t session, std::uint32_t pid) const;
  void fail_session_query(std::optional<SystemError> error);
  // Every process runs as one user (as under Wine).
  void set_one_user(bool one_user);
  bool one_user_system() override;
  // The pid whose token was duplicated last; none before any.
  std::optional<std::uint32_t> duplicated() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path winlogon_;
  std::uint32_t console_ = 1;
  std::map<std::uint32_t, SessionInfo> sessions_;
  std::vector<Process> processes_;
  std::optional<SystemError> query_failure_;
  bool one_user_ = false;
  std::optional<std::uint32_t> duplicated_;
};

// Real helper processes: on Linux a process group stands for the job (closing it kills the
// group), two pipe2 pipes, posix_spawn of the program with only the helper's two ends as its
// standard input and output, and pidfd waits.
std::shared_ptr<HelperProcesses> real_helper_processes();

}  // namespace quillmere::service::windows_host
