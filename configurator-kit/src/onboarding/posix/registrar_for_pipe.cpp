// On Linux the service listens on its own socket and a console Node on another one: a Configurator
// pointed at any other socket talks to a console Node.
#include "quillmere/base/pipe_path.hpp"
#include "quillmere/configurator_kit/onboarding_registrar.hpp"

namespace quillmere::configurator_kit {

std::unique_ptr<OnboardingRegistrar> onboarding_registrar(
    SystemNodeRegistration::Parts parts, std::string_view pipe_name,
    std::function<bool()> has_been_connected) {
  auto registration = std::make_unique<SystemOnboardingRegistrar>(std::move(parts));
  if (pipe_name == base::default_pipe_name()) return registration;
  return std::make_unique<ConsoleNodeRegistrar>(std::move(registration),
                                                std::move(has_been_connected));
}

}  // namespace quillmere::configurator_kit
