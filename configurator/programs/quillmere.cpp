// The Configurator: main only hands its arguments to the entry.
#include <string>
#include <vector>

#include "quillmere/configurator/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto seams = quillmere::configurator::program_seams(argc, argv);
  return quillmere::configurator_kit::run_entry(arguments, seams);
}
