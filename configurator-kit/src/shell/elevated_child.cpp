#include "quillmere/configurator_kit/elevated_child.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quillmere/base/clock.hpp"
#include "quillmere/base/utf8.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// How often a running child is looked at.
constexpr std::chrono::milliseconds poll_period{20};
constexpr std::size_t outcome_limit = 2000;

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

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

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

InstallLocation InstallLayout::check(const std::filesystem::path& program_files_folder,
                                     const std::filesystem::path& process_path,
                                     std::optional<std::filesystem::path>& program_path) {
  program_path.reset();
  const std::filesystem::path install = program_files_folder / std::string(folder);
  const std::filesystem::path expected = install / std::string(program_files().front());
  std::error_code ec;
  const auto process_full = std::filesystem::absolute(process_path, ec).lexically_normal();
  if (ec || process_path.empty()) return InstallLocation::WrongFolder;
  const auto expected_full = std::filesystem::absolute(expected, ec).lexically_normal();
  if (ec) return InstallLocation::WrongFolder;
  if (!equal_ignoring_case(process_full.string(), expected_full.string()))
    return InstallLocation::WrongFolder;
  if (!is_real_directory(install) || !is_real_file(expected)) return InstallLocation::WrongFolder;
  program_path = expected;
  return InstallLocation::Installed;
}

std::optional<std::string> NodeRegistration::take_error_detail(
    const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / std::string(outcome_file);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (base::utf8::trim_white_space(text).empty()) return std::nullopt;
  text = base::utf8::lossy(text);
  // Cut at a character boundary: the first 2000 characters.
  std::size_t chars = 0, at = 0;
  while (at < text.size() && chars < outcome_limit) {
    const auto byte = static_cast<unsigned char>(text[at]);
    at += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    ++chars;
  }
  text.resize(std::min(at, text.size()));
  return text;
}

asio::awaitable<ChildResult> ElevatedChild::run_async(ElevationSystem& system,
                                                      std::string argument_line,
                                                      InstallProgress progress, bool read_outcome) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
  std::optional<std::filesystem::path> program;
  const auto folder = system.program_files_folder();
  const auto running = system.running_program();
  if (!folder || !running ||
      InstallLayout::check(*folder, *running, program) != InstallLocation::Installed)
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
    ElevationSystem& system, std::string argument_line, InstallProgress progress) {
  auto running =
      ElevatedChild::run_async(system, std::move(argument_line), std::move(progress), true);
  ChildResult result = co_await std::move(running);
  if (result.launch) co_return result.launch;
  if (result.exit_code == 0) co_return std::nullopt;
  co_return InstallError::from_exit_code(result.exit_code, std::move(result.detail));
}

asio::awaitable<std::optional<ServiceControlError>> ElevatedServiceControl::run_async(
    ElevationSystem& system, std::string argument_line, InstallProgress progress) {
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

ServiceState ServiceProbe::query() const {
  if (!system_) return ServiceState::Unknown;
  const auto state = system_->query_state(name_);
  if (!state) return state.error() == 1060 ? ServiceState::NotInstalled : ServiceState::Unknown;
  switch (*state) {
    case 1:
      return ServiceState::Stopped;
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
      return ServiceState::Pending;
    case 4:
      return ServiceState::Running;
    default:
      return ServiceState::Unknown;
  }
}

}  // namespace quillmere::configurator_kit
