#pragma once
// The results of the elevated registration work: installation and service-control failures with
// their codes (the exit codes of the registration sub-commands), the service's state as the probe
// reads it, and where the running program stands.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillmere::configurator_kit {

// What an elevated run reports: the approval prompt is about to show, or the elevated child runs.
enum class InstallStage : std::uint8_t { AwaitingApproval = 0, Installing = 1 };
using InstallStageCallback = std::function<void(InstallStage)>;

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
  std::optional<std::string> detail;

  bool is_cancelled() const { return code == InstallErrorCode::Cancelled; }
  std::int32_t exit_code() const { return static_cast<std::int32_t>(code); }
  InstallError with_detail(std::optional<std::string> d) const { return {code, std::move(d)}; }
  // An elevated child's exit code: 10 to 19 of the defined codes stay; every other one (20 and
  // 1223 among them) is 1.
  static InstallError from_exit_code(std::int32_t exit_code, std::optional<std::string> detail);
  // "InstallError { Code = …, Detail = …, IsCancelled = … }"
  std::string to_string() const;
  friend bool operator==(const InstallError&, const InstallError&) = default;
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
  // The user declined the approval prompt.
  bool cancelled = false;

  bool is_timeout() const { return code == ServiceControlCode::Timeout; }
  std::int32_t exit_code() const { return static_cast<std::int32_t>(code); }
  // An elevated child's exit code: 40 to 45 stay; anything else is 1; never cancelled.
  static ServiceControlError from_exit_code(std::int32_t exit_code,
                                            std::optional<std::string> detail);
  // "ServiceControlError { Code = …, Detail = …, Cancelled = …, IsTimeout = … }"
  std::string to_string() const;
  friend bool operator==(const ServiceControlError&, const ServiceControlError&) = default;
};

enum class ServiceState : std::uint8_t {
  Unknown = 0,
  NotInstalled = 1,
  Stopped = 2,
  Pending = 3,
  Running = 4,
};

enum class InstallLocation : std::uint8_t { Installed = 0, WrongFolder = 1 };

}  // namespace quillmere::configurator_kit
