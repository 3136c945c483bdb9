// The removal command's lines here: standard error is the console of whoever started it.
#include <unistd.h>

#include <string>

#include "quillmere/configurator_kit/node_removal.hpp"

namespace quillmere::configurator_kit {

ParentConsole::~ParentConsole() = default;

void ParentConsole::write(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace quillmere::configurator_kit
