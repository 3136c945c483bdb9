// The onboarding's registrar over this PC's system registration.

#include "quillmere/configurator_kit/onboarding_registrar.hpp"

#include "quillmere/base/async/blocking.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"

namespace quillmere::configurator_kit {

ServiceState SystemOnboardingRegistrar::query_service() { return parts_.system->query_service(); }

InstallLocation SystemOnboardingRegistrar::check_location() {
  return InstallLayout::check(parts_.host.program_files, parts_.host.program_path);
}

asio::awaitable<RegistrarResult<InstallError>> SystemOnboardingRegistrar::install_async(
    InstallStageCallback progress, std::stop_token cancel) {
  using Result = RegistrarResult<InstallError>;
  if (cancel.stop_requested()) co_return std::unexpected(OperationCancelled{});
  if (!parts_.host.is_elevated()) {
    if (progress) progress(InstallStage::AwaitingApproval);
    auto running = parts_.elevated_installer(std::string(registration_switches::install));
    auto ended = co_await std::move(running);
    co_return Result(std::move(ended));
  }
  if (progress) progress(InstallStage::Installing);
  auto job = [host = parts_.host] { return NodeRegistration::install(host); };
  auto waiting = base::async::run_blocking(parts_.blocking, std::move(job));
  auto installed = co_await std::move(waiting);
  if (!installed) co_return Result(InstallError{InstallErrorCode::Unexpected, installed.error()});
  co_return Result(std::move(*installed));
}

asio::awaitable<RegistrarResult<ServiceControlError>>
SystemOnboardingRegistrar::start_service_async(InstallStageCallback progress,
                                               std::stop_token cancel) {
  using Result = RegistrarResult<ServiceControlError>;
  if (cancel.stop_requested()) co_return std::unexpected(OperationCancelled{});
  if (!parts_.host.is_elevated()) {
    if (progress) progress(InstallStage::AwaitingApproval);
    auto running = parts_.elevated_service_control(std::string(registration_switches::start));
    auto ended = co_await std::move(running);
    co_return Result(std::move(ended));
  }
  if (progress) progress(InstallStage::Installing);
  auto job = [host = parts_.host] { return NodeRegistration::start_service(host); };
  auto waiting = base::async::run_blocking(parts_.blocking, std::move(job));
  auto started = co_await std::move(waiting);
  if (!started) {
    co_return Result(ServiceControlError{ServiceControlCode::Unexpected, started.error()});
  }
  co_return Result(std::move(*started));
}

ServiceState ConsoleNodeRegistrar::query_service() {
  const ServiceState registered = inner_->query_service();
  if (registered == ServiceState::Stopped || registered == ServiceState::Pending ||
      registered == ServiceState::Running)
    return registered;
  if (has_been_connected_ && has_been_connected_()) return ServiceState::Stopped;
  return registered;
}

asio::awaitable<RegistrarResult<InstallError>> ConsoleNodeRegistrar::install_async(
    InstallStageCallback progress, std::stop_token cancel) {
  auto installing = inner_->install_async(std::move(progress), std::move(cancel));
  co_return co_await std::move(installing);
}

asio::awaitable<RegistrarResult<ServiceControlError>> ConsoleNodeRegistrar::start_service_async(
    InstallStageCallback progress, std::stop_token cancel) {
  auto starting = inner_->start_service_async(std::move(progress), std::move(cancel));
  co_return co_await std::move(starting);
}

}  // namespace quillmere::configurator_kit
