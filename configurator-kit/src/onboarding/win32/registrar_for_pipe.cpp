// On Windows a console Node and the service answer on the same pipe: the onboarding follows this
// PC's registration alone.
#include "quillmere/configurator_kit/onboarding_registrar.hpp"

namespace quillmere::configurator_kit {

std::unique_ptr<OnboardingRegistrar> onboarding_registrar(SystemNodeRegistration::Parts parts,
                                                          std::string_view, std::function<bool()>) {
  return std::make_unique<SystemOnboardingRegistrar>(std::move(parts));
}

}  // namespace quillmere::configurator_kit
