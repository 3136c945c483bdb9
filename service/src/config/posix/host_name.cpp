#include "config/host_name.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace quillmere::service::config::system {

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace quillmere::service::config::system
