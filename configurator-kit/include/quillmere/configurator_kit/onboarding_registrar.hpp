#pragma once
// The onboarding's registrar over this PC's registration: the service's state from the system
// registration, the install location of the running program, and the install and the start of
// the service, in-process when this Configurator is elevated (the guarded registration
// operations on the blocking executor), else through its elevated children.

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

}  // namespace quillmere::configurator_kit
