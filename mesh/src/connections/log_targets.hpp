#pragma once
// The log targets of the connection manager and its tasks.

#include <string_view>

namespace quillmere::mesh {

namespace targets {
inline constexpr std::string_view manager = "quillmere_core::mesh::connections::manager";
inline constexpr std::string_view dialing = "quillmere_core::mesh::connections::manager::dialing";
inline constexpr std::string_view joins = "quillmere_core::mesh::connections::manager::joins";
inline constexpr std::string_view handshake = "quillmere_core::mesh::connections::handshake";
}  // namespace targets

}  // namespace quillmere::mesh
