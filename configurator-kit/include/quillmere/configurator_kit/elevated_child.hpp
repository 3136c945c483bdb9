#pragma once
// Elevated children: the Configurator never asks for administrator rights for itself; it starts
// the installed copy of itself a second time, elevated, with one sub-command, waits for it and
// reads what happened from its exit code and the outcome file it leaves beside the program. The
// system calls sit behind ElevationSystem (the approval prompt and the child) and
// ServiceManagerSystem (the read-only service probe); the build picks their real forms.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {

// What a child run tells its progress callback.
enum class InstallStage : std::uint8_t { AwaitingApproval = 0, Installing = 1 };
using InstallProgress = std::function<void(InstallStage)>;

enum class InstallErrorCode : std::int32_t {
  Unexpected = 1,
  NotElevated = 10,
  WrongLocation = 11,
  AlreadyRegistered = 12,
  MissingFile = 13,
  Shortcut = 14,
  Registration = 15,
  Busy = 16,
  NotRegistered = 17,
  Launch = 20,
  Cancelled = 1223,
};

struct InstallError {
  InstallErrorCode code = InstallErrorCode::Unexpected;
  std::optional<std::string> detail;  // a system message or the name of a missing file

  bool is_cancelled() const { return code == InstallErrorCode::Cancelled; }
  InstallError with_detail(std::optional<std::string> d) const { return {code, std::move(d)}; }
  // 10 to 19 of the defined codes stay; every other exit code (20 and 1223 among them) is 1.
  static InstallError from_exit_code(std::int32_t exit_code, std::optional<std::string> detail);
  // "InstallError { Code = …, Detail = …, IsCancelled = … }"
  std::string to_string() const;
  bool operator==(const InstallError&) const = default;
};

// One child run: a launch failure (then the other two are 0 and none), or the exit code and, on
// request and only for a non-zero code, the outcome text.
struct ChildResult {
  std::optional<InstallError> launch;
  std::int32_t exit_code = 0;
  std::optional<std::string> detail;
  bool operator==(const ChildResult&) const = default;
};

enum class ServiceControlCode : std::int32_t {
  Unexpected = 1,
  NotElevated = 40,
  WrongLocation = 41,
  NotRegistered = 42,
  Refused = 43,
  Timeout = 44,
  Busy = 45,
};

struct ServiceControlError {
  ServiceControlCode code = ServiceControlCode::Unexpected;
  std::optional<std::string> detail;
  bool cancelled = false;  // the user declined the approval prompt

  bool is_timeout() const { return code == ServiceControlCode::Timeout; }
  // 40 to 45 stay; anything else is 1; never cancelled.
  static ServiceControlError from_exit_code(std::int32_t exit_code,
                                            std::optional<std::string> detail);
  // "ServiceControlError { Code = …, Detail = …, Cancelled = …, IsTimeout = … }"
  std::string to_string() const;
  bool operator==(const ServiceControlError&) const = default;
};

// The code's sentence; then, unless the detail is blank (or the code is 1223), a line break and
// the trimmed detail.
struct InstallErrorText {
  static std::string text_for(const Loc& loc, const InstallError& error);
};
// "StartCancelled" alone when cancelled; else the code's sentence and the trimmed detail.
struct ServiceControlText {
  static std::string text_for(const Loc& loc, const ServiceControlError& error);
};

enum class InstallLocation : std::uint8_t { Installed = 0, WrongFolder = 1 };

// Where the programs are installed: the folder "Quillmere" in the machine's folder of programs,
// the Configurator's program in it.
struct InstallLayout {
  static constexpr std::string_view folder = "Quillmere";
  // The three program files that must all be there, the Configurator's first. Windows:
  // "Quillmere.exe", "quillmere-core.exe", "quillmere-portal.exe"; Linux the same without ".exe"
  // and with the Configurator in lower case.
  static std::span<const std::string_view> program_files();

  // Installed (with the program path) when the process is the expected program (full paths
  // compared ignoring ASCII letter case), the install folder is a real folder and the program a
  // real file; WrongFolder otherwise, also when a path cannot be resolved or tested.
  static InstallLocation check(const std::filesystem::path& program_files_folder,
                               const std::filesystem::path& process_path,
                               std::optional<std::filesystem::path>& program_path);
  // An existing file (folder) that is no link, junction or other reparse point.
  static bool is_real_file(const std::filesystem::path& path);
  static bool is_real_directory(const std::filesystem::path& path);
};

// The outcome file the elevated registration leaves beside the program.
struct NodeRegistration {
  static constexpr std::string_view outcome_file = "install-error.txt";
  // Its text cut to 2000 characters; none when it is missing, unreadable or blank.
  static std::optional<std::string> take_error_detail(const std::filesystem::path& folder);
};

// Why an elevated start did not happen: the system's error code (1223: the user declined the
// approval prompt; 0: the start gave no process) and its message.
struct LaunchFailure {
  std::uint32_t code = 0;
  std::optional<std::string> message;
};
inline constexpr std::uint32_t approval_declined = 1223;

// A started elevated child.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  // Its exit code once it has ended, waiting at most `limit`; none while it runs. A launch
  // failure known only once the child ended (the approval tool's own "declined" code) is the
  // error.
  virtual std::optional<std::expected<std::int32_t, LaunchFailure>> wait(
      std::chrono::milliseconds limit) = 0;
  // Stops waiting for it: the child goes on by itself.
  virtual void release() = 0;
};

// The system layer of elevated starts.
class ElevationSystem {
 public:
  virtual ~ElevationSystem() = default;
  // The machine's folder of programs (Program Files; /opt on Linux); none when unknown.
  virtual std::optional<std::filesystem::path> program_files_folder() const = 0;
  // This process's own program file; none when unknown.
  virtual std::optional<std::filesystem::path> running_program() const = 0;
  // Starts `program` elevated (the approval prompt shows) with the argument line, hidden, never
  // through a command interpreter.
  virtual std::expected<std::unique_ptr<ElevatedProcess>, LaunchFailure> start_elevated(
      const std::filesystem::path& program, std::string_view argument_line) = 0;

  // Windows: the shell's "runas"; Linux: pkexec where it is installed.
  static std::unique_ptr<ElevationSystem> platform();
};

struct ElevatedChild {
  // Checks the install location (WrongLocation 11 when this is not the installed copy), reports
  // AwaitingApproval, starts the program elevated (1223 declined, 20 no process or another
  // failure with its message), reports Installing and waits for its exit. With `read_outcome` a
  // non-zero exit code comes with the outcome file's text. Cancelling the awaiting coroutine ends
  // the wait with operation_aborted thrown; the child runs on.
  static asio::awaitable<ChildResult> run_async(ElevationSystem& system, std::string argument_line,
                                                InstallProgress progress, bool read_outcome);
};

struct ElevatedInstaller {
  static constexpr std::string_view install_node = "--windows-install-node";
  // None on success; a launch error unchanged; else InstallError::from_exit_code.
  static asio::awaitable<std::optional<InstallError>> run_async(ElevationSystem& system,
                                                                std::string argument_line,
                                                                InstallProgress progress);
};

struct ElevatedServiceControl {
  static constexpr std::string_view start_node = "--windows-start-node";
  // None on success; a launch error as 41 (wrong location) or 1, cancelled for 1223; else
  // ServiceControlError::from_exit_code.
  static asio::awaitable<std::optional<ServiceControlError>> run_async(ElevationSystem& system,
                                                                       std::string argument_line,
                                                                       InstallProgress progress);
};

enum class ServiceState : std::uint8_t {
  Unknown = 0,
  NotInstalled = 1,
  Stopped = 2,
  Pending = 3,
  Running = 4,
};

// The system layer of the read-only service probe.
class ServiceManagerSystem {
 public:
  virtual ~ServiceManagerSystem() = default;
  // The service's current state as the service manager reports it (1 stopped … 7 paused), or
  // the system error of the step that failed (1060: no such service; 0 when it has none).
  virtual std::expected<std::uint32_t, std::uint32_t> query_state(std::string_view name) = 0;

  // Windows: the service control manager. Linux has none the service registers with: every
  // query fails, so the state is Unknown.
  static std::shared_ptr<ServiceManagerSystem> platform();
};

class ServiceProbe {
 public:
  explicit ServiceProbe(std::string name, std::shared_ptr<ServiceManagerSystem> system =
                                              ServiceManagerSystem::platform())
      : name_(std::move(name)), system_(std::move(system)) {}
  // Never fails: what cannot be read is Unknown.
  ServiceState query() const;

 private:
  std::string name_;
  std::shared_ptr<ServiceManagerSystem> system_;
};

}  // namespace quillmere::configurator_kit
