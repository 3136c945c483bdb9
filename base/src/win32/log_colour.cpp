// Windows colours a console through console calls, which write nothing to a file or a pipe: an
// output sent there is written plain, or it would be lost.
#include "log_colour.hpp"

namespace quillmere::base::log {
spdlog::color_mode coloured_mode() { return spdlog::color_mode::automatic; }
}  // namespace quillmere::base::log
