// The end of the session on Linux needs no registration with the system: a desktop session ends
// its programs with SIGTERM or SIGHUP, which the window watches itself.

#include "quillmere/configurator_kit/single_instance.hpp"

namespace quillmere::configurator_kit {

std::int32_t SessionEnd::register_application_restart(std::optional<std::string>, std::uint32_t) {
  return 0;
}

}  // namespace quillmere::configurator_kit
