#pragma once
// The onboarding's registrar over this PC's registration: the service's state from the system
// registration, the install location of the running program, and the install and the start of
// the service, in-process when this Configurator is elevated (the guarded registration
// operations on the blocking executor), else through its elevated children.

#include <functional>
#include <memory>
#include <string_view>

#include "quillmere/configurator_kit/node_removal.hpp"
#include "quillmere/configurator_kit/onboarding.hpp"

namespace quillmere::configurator_kit {

class SystemOnboardingRegistrar final : public OnboardingRegistrar {
 public:
  explicit SystemOnboardingRegistrar(SystemNodeRegistration::Parts parts)
      : parts_(std::move(parts)) {}

  ServiceState query_service() override;
  InstallLocation check_location() override;
  // A stop asked before the operation began cancels it; once begun it runs to its result.
  asio::awaitable<RegistrarResult<InstallError>> install_async(InstallStageCallback progress,
                                                               std::stop_token cancel) override;
  asio::awaitable<RegistrarResult<ServiceControlError>> start_service_async(
      InstallStageCallback progress, std::stop_token cancel) override;

 private:
  SystemNodeRegistration::Parts parts_;
};

// The service as this Configurator meets it when it talks to a console Node rather than to the
// installed service: once that Node has answered, it is this PC's Node, and while it does not
// answer it counts as a stopped service, so that the window shows its connection-lost banner
// rather than the installation steps. A console Node is reached wherever it was started from:
// nothing has to be moved into a program folder first. A registered service is reported as the
// inner registrar reads it.
class ConsoleNodeRegistrar final : public OnboardingRegistrar {
 public:
  ConsoleNodeRegistrar(std::unique_ptr<OnboardingRegistrar> inner,
                       std::function<bool()> has_been_connected)
      : inner_(std::move(inner)), has_been_connected_(std::move(has_been_connected)) {}

  ServiceState query_service() override;
  InstallLocation check_location() override { return InstallLocation::Installed; }
  asio::awaitable<RegistrarResult<InstallError>> install_async(InstallStageCallback progress,
                                                               std::stop_token cancel) override;
  asio::awaitable<RegistrarResult<ServiceControlError>> start_service_async(
      InstallStageCallback progress, std::stop_token cancel) override;

 private:
  std::unique_ptr<OnboardingRegistrar> inner_;
  std::function<bool()> has_been_connected_;
};

// The onboarding's registrar for a Configurator that talks on `pipe_name`: this PC's registration,
// and on Linux, where a console Node listens on a socket of its own, a console Node on any other
// socket than the service's.
std::unique_ptr<OnboardingRegistrar> onboarding_registrar(SystemNodeRegistration::Parts parts,
                                                          std::string_view pipe_name,
                                                          std::function<bool()> has_been_connected);

}  // namespace quillmere::configurator_kit
