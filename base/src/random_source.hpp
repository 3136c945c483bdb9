#pragma once

#include <cstdint>
#include <span>

namespace quillmere::base::random {

// Fills `out` from the system's strong random source; false when the source failed. One
// implementation per platform (posix/, win32/).
bool system_random(std::span<std::uint8_t> out);

}  // namespace quillmere::base::random
