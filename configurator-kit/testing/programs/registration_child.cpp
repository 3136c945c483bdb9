// The Configurator's registration sub-commands in a program of their own, for the tests that run
// them as real child processes from an install folder: what the Configurator's entry does first.
// Any other argument list exits with 2.
#include <string>
#include <vector>

#include "quillmere/configurator_kit/node_registration.hpp"

int main(int argc, char** argv) {
  using namespace quillmere::configurator_kit;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto code = NodeRegistration::try_run(arguments, RegistrationHost::current());
  return code ? *code : 2;
}
