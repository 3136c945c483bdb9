#pragma once
// Elevated children: the Configurator never asks for administrator rights for itself; it starts
// the installed copy of itself a second time, elevated, with one sub-command, waits for it and
// reads what happened from its exit code and the outcome file it leaves beside the program. The
// system calls sit behind ElevationSystem (the approval prompt and the child); the build picks
// its real form.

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

#include "quillmere/configurator_kit/install_results.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {

// One child run: a launch failure (then the other two are 0 and none), or the exit code and, on
// request and only for a non-zero code, the outcome text.
struct ChildResult {
  std::optional<InstallError> launch;
  std::int32_t exit_code = 0;
  std::optional<std::string> detail;
  bool operator==(const ChildResult&) const = default;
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
  // The machine's folder of programs and this process's own program file, as
  // RegistrationHost::current() finds them; none when unknown.
  virtual std::optional<std::filesystem::path> program_files_folder() const;
  virtual std::optional<std::filesystem::path> running_program() const;
  // Starts `program` elevated (the approval prompt shows) with the argument line, hidden, never
  // through a command interpreter.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ElevatedProcess>, LaunchFailure>
  start_elevated(const std::filesystem::path& program, std::string_view argument_line) = 0;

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
                                                InstallStageCallback progress, bool read_outcome);
};

struct ElevatedInstaller {
  static constexpr std::string_view install_node = "--windows-install-node";
  // None on success; a launch error unchanged; else InstallError::from_exit_code.
  static asio::awaitable<std::optional<InstallError>> run_async(ElevationSystem& system,
                                                                std::string argument_line,
                                                                InstallStageCallback progress);
};

struct ElevatedServiceControl {
  static constexpr std::string_view start_node = "--windows-start-node";
  // None on success; a launch error as 41 (wrong location) or 1, cancelled for 1223; else
  // ServiceControlError::from_exit_code.
  static asio::awaitable<std::optional<ServiceControlError>> run_async(
      ElevationSystem& system, std::string argument_line, InstallStageCallback progress);
};

}  // namespace quillmere::configurator_kit
