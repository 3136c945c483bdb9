#pragma once
// How an output asked to be coloured is coloured on this system.
#include <spdlog/common.h>

namespace quillmere::base::log {
spdlog::color_mode coloured_mode();
}
