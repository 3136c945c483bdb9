// Starts the installed copy of the Configurator elevated with one sub-command and reads its result.

#include "quillmere/configurator_kit/elevated_child.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sstream>
#include <system_error>

#include "quillmere/base/clock.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// How often a running child is looked at.
constexpr std::chrono::milliseconds poll_period{20};

std::string_view name_of(InstallErrorCode code) {
  switch (code) {
    case InstallErrorCode::Unexpected:
      return "Unexpected";
    case InstallErrorCode::NotElevated:
      return "NotElevated";
    case InstallErrorCode::WrongLocation:
      return "WrongLocation";
    case InstallErrorCode::AlreadyRegistered:
      return "AlreadyRegistered";
    case InstallErrorCode::MissingFile:
      return "MissingFile";
    case InstallErrorCode::Shortcut:
      return "Shortcut";
    case InstallErrorCode::Registration:
      return "Registration";
    case InstallErrorCode::Busy:
      return "Busy";
    case InstallErrorCode::NotRegistered:
      return "NotRegistered";
    case InstallErrorCode::Launch:
      return "Launch";
    case InstallErrorCode::Cancelled:
      return "Cancelled";
  }
  return "Unexpected";
}

std::string_view name_of(ServiceControlCode code) {
  switch (code) {
    case ServiceControlCode::Unexpected:
      return "Unexpected";
    case ServiceControlCode::NotElevated:
      return "NotElevated";
    case ServiceControlCode::WrongLocation:
      return "WrongLocation";
    case ServiceControlCode::NotRegistered:
      return "NotRegistered";
    case ServiceControlCode::Refused:
      return "Refused";
    case ServiceControlCode::Timeout:
      return "Timeout";
    case ServiceControlCode::Busy:
      return "Busy";
  }
  return "Unexpected";
}

Msg message_of(InstallErrorCode code) {
  switch (code) {
    case InstallErrorCode::NotElevated:
      return Msg::InstallNotElevated;
    case InstallErrorCode::WrongLocation:
      return Msg::InstallWrongLocation;
    case InstallErrorCode::AlreadyRegistered:
      return Msg::InstallAlreadyRegistered;
    case InstallErrorCode::MissingFile:
      return Msg::InstallMissingFile;
    case InstallErrorCode::Shortcut:
      return Msg::InstallShortcut;
    case InstallErrorCode::Registration:
      return Msg::InstallRegistration;
    case InstallErrorCode::Launch:
      return Msg::InstallLaunch;
    case InstallErrorCode::Cancelled:
      return Msg::ServiceCancelled;
    default:
      return Msg::InstallUnexpected;
  }
}

Msg message_of(ServiceControlCode code) {
  switch (code) {
    case ServiceControlCode::NotElevated:
      return Msg::StartNotElevated;
    case ServiceControlCode::WrongLocation:
      return Msg::StartWrongLocation;
    case ServiceControlCode::NotRegistered:
      return Msg::StartNotRegistered;
    case ServiceControlCode::Refused:
      return Msg::StartRefused;
    case ServiceControlCode::Timeout:
      return Msg::StartTimedOut;
    case ServiceControlCode::Busy:
      return Msg::StartBusy;
    default:
      return Msg::StartUnexpected;
  }
}

// The sentence, then the trimmed detail on a line of its own when it is not blank.
std::string with_detail(std::string_view sentence, const std::optional<std::string>& detail) {
  std::string text(sentence);
  if (detail) {
    const std::string_view trimmed = base::utf8::trim_white_space(*detail);
    if (!trimmed.empty()) {
      text += '\n';
      text += trimmed;
    }
  }
  return text;
}

std::string detail_text(const std::optional<std::string>& detail) { return detail.value_or(""); }
std::string_view flag(bool b) { return b ? "True" : "False"; }

}  // namespace

InstallError InstallError::from_exit_code(std::int32_t exit_code,
                                          std::optional<std::string> detail) {
  InstallErrorCode code = InstallErrorCode::Unexpected;
  switch (exit_code) {
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
      code = static_cast<InstallErrorCode>(exit_code);
      break;
    default:
      break;
  }
  return InstallError{code, std::move(detail)};
}

std::string InstallError::to_string() const {
  std::ostringstream out;
  out << "InstallError { Code = " << name_of(code) << ", Detail = " << detail_text(detail)
      << ", IsCancelled = " << flag(is_cancelled()) << " }";
  return out.str();
}

ServiceControlError ServiceControlError::from_exit_code(std::int32_t exit_code,
                                                        std::optional<std::string> detail) {
  const ServiceControlCode code = exit_code >= 40 && exit_code <= 45
                                      ? static_cast<ServiceControlCode>(exit_code)
                                      : ServiceControlCode::Unexpected;
  return ServiceControlError{code, std::move(detail), false};
}

std::string ServiceControlError::to_string() const {
  std::ostringstream out;
  out << "ServiceControlError { Code = " << name_of(code) << ", Detail = " << detail_text(detail)
      << ", Cancelled = " << flag(cancelled) << ", IsTimeout = " << flag(is_timeout()) << " }";
  return out.str();
}

std::string InstallErrorText::text_for(const Loc& loc, const InstallError& error) {
  if (error.is_cancelled()) return std::string(loc[message_of(error.code)]);
  return with_detail(loc[message_of(error.code)], error.detail);
}

std::string ServiceControlText::text_for(const Loc& loc, const ServiceControlError& error) {
  if (error.cancelled) return std::string(loc[Msg::StartCancelled]);
  return with_detail(loc[message_of(error.code)], error.detail);
}

std::optional<std::filesystem::path> ElevationSystem::program_files_folder() const {
  std::filesystem::path folder = RegistrationHost::current().program_files;
  if (folder.empty()) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> ElevationSystem::running_program() const {
  std::filesystem::path program = RegistrationHost::current().program_path;
  if (program.empty()) return std::nullopt;
  return program;
}

asio::awaitable<ChildResult> ElevatedChild::run_async(ElevationSystem& system,
                                                      std::string argument_line,
                                                      InstallStageCallback progress,
                                                      bool read_outcome) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
  // Only the installed program is started elevated: a copy elsewhere (a downloads folder that any
  // program may write) must never be given administrator rights.
  std::optional<std::filesystem::path> program;
  const auto folder = system.program_files_folder();
  const auto running = system.running_program();
  if (!folder || !running ||
      InstallLayout::check(*folder, *running, &program) != InstallLocation::Installed)
    co_return ChildResult{InstallError{InstallErrorCode::WrongLocation, std::nullopt}, 0,
                          std::nullopt};
  if (progress) progress(InstallStage::AwaitingApproval);
  auto started = system.start_elevated(*program, argument_line);
  if (!started) {
    const LaunchFailure& f = started.error();
    if (f.code == approval_declined)
      co_return ChildResult{InstallError{InstallErrorCode::Cancelled, std::nullopt}, 0,
                            std::nullopt};
    co_return ChildResult{
        InstallError{InstallErrorCode::Launch, f.code == 0 ? std::nullopt : f.message}, 0,
        std::nullopt};
  }
  std::unique_ptr<ElevatedProcess> child = std::move(*started);
  if (progress) progress(InstallStage::Installing);
  auto executor = co_await asio::this_coro::executor;
  std::optional<std::expected<std::int32_t, LaunchFailure>> ended;
  for (;;) {
    ended = child->wait(std::chrono::milliseconds(0));
    if (ended) break;
    base::clock::Timer timer(executor, poll_period);
    auto [waited] = co_await timer.async_wait(use_tuple);
    if (waited) {
      child->release();
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  child->release();
  if (!*ended) {
    const LaunchFailure& f = ended->error();
    if (f.code == approval_declined)
      co_return ChildResult{InstallError{InstallErrorCode::Cancelled, std::nullopt}, 0,
                            std::nullopt};
    co_return ChildResult{InstallError{InstallErrorCode::Launch, f.message}, 0, std::nullopt};
  }
  const std::int32_t exit_code = **ended;
  std::optional<std::string> detail;
  if (read_outcome && exit_code != 0)
    detail = NodeRegistration::take_error_detail(program->parent_path());
  co_return ChildResult{std::nullopt, exit_code, std::move(detail)};
}

asio::awaitable<std::optional<InstallError>> ElevatedInstaller::run_async(
    ElevationSystem& system, std::string argument_line, InstallStageCallback progress) {
  auto running =
      ElevatedChild::run_async(system, std::move(argument_line), std::move(progress), true);
  ChildResult result = co_await std::move(running);
  if (result.launch) co_return result.launch;
  if (result.exit_code == 0) co_return std::nullopt;
  co_return InstallError::from_exit_code(result.exit_code, std::move(result.detail));
}

asio::awaitable<std::optional<ServiceControlError>> ElevatedServiceControl::run_async(
    ElevationSystem& system, std::string argument_line, InstallStageCallback progress) {
  auto running =
      ElevatedChild::run_async(system, std::move(argument_line), std::move(progress), true);
  ChildResult result = co_await std::move(running);
  if (result.launch) {
    const InstallError& launch = *result.launch;
    co_return ServiceControlError{launch.code == InstallErrorCode::WrongLocation
                                      ? ServiceControlCode::WrongLocation
                                      : ServiceControlCode::Unexpected,
                                  launch.detail, launch.is_cancelled()};
  }
  if (result.exit_code == 0) co_return std::nullopt;
  co_return ServiceControlError::from_exit_code(result.exit_code, std::move(result.detail));
}

}  // namespace quillmere::configurator_kit
