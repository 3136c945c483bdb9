// The Configurator program's sub-command entry as the tests start it: the elevated child that
// presents a nonce to the service. The window's program runs the same entry first.

#include <string>
#include <vector>

#include "quillmere/configurator_kit/elevation.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (const auto exit_code = quillmere::configurator_kit::ElevationHelper::try_run(arguments))
    return *exit_code;
  return 2;
}
