#include <fmt/format.h>

#include "quillmere/platform/input_system.hpp"

namespace quillmere::platform {

std::string win32_error_code(std::uint32_t code) { return fmt::format("WIN32_ERROR({})", code); }

}  // namespace quillmere::platform
