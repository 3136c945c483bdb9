#pragma once

#include <cstdint>

namespace quillmere::configurator_kit {

// How the Group page rates a member: offline, online, or online but not accepting input.
enum class MemberAvailability : std::uint8_t { Offline = 0, Online = 1, InputUnavailable = 2 };

}  // namespace quillmere::configurator_kit
