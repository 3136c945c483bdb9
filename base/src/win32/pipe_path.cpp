#include "quillmere/base/pipe_path.hpp"

#include <cstdlib>

namespace quillmere::base {

std::string default_pipe_name() { return "\\\\.\\pipe\\quillmere"; }

std::string pipe_name() {
  if (const char* name = std::getenv("QUILLMERE_IPC")) return name;
  return default_pipe_name();
}

}  // namespace quillmere::base
