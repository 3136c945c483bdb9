// A coloured output is coloured wherever it goes: escape sequences are text like any other.
#include "log_colour.hpp"

namespace quillmere::base::log {
spdlog::color_mode coloured_mode() { return spdlog::color_mode::always; }
}  // namespace quillmere::base::log
