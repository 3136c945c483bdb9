#pragma once

#include <optional>
#include <string>

namespace quillmere::service::config::system {

// The computer's host name as the system reports it (the physical DNS host name on Windows), or
// none when it cannot be read.
std::optional<std::string> host_name();

}  // namespace quillmere::service::config::system
