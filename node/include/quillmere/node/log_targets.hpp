#pragma once
// The log targets of the Node runtime.

#include <string_view>

namespace quillmere::node::targets {

inline constexpr std::string_view remote_input = "quillmere_core::mesh::focus_node::remote_input";
inline constexpr std::string_view held_input = "quillmere_core::mesh::focus_node::held_input";
inline constexpr std::string_view input_source = "quillmere_core::mesh::input_source";
inline constexpr std::string_view coordination = "quillmere_core::mesh::input_source::coordination";
inline constexpr std::string_view hop = "quillmere_core::mesh::input_source::hop";
inline constexpr std::string_view presence = "quillmere_core::mesh::input_source::presence";
// The input-diagnostics target: debug events about inserting remote input, which the session
// helper's input-diagnostics log records.
inline constexpr std::string_view secure_desktop = "quillmere_secure_desktop";

}  // namespace quillmere::node::targets
