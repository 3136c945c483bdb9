#include "quillmere/base/pipe_path.hpp"

#include <cstdlib>
#include <filesystem>

namespace quillmere::base {

std::string default_pipe_name() { return "/run/quillmere/quillmere.sock"; }

std::string pipe_name() {
  if (const char* name = std::getenv("QUILLMERE_IPC")) return name;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  return (std::filesystem::path(runtime) / "quillmere.sock").string();
}

}  // namespace quillmere::base
