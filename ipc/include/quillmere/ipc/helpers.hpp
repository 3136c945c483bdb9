#pragma once
// Small pieces of the pipe that other parts of the service use: the link a join notification
// opens, and the comparison of secrets such as join-request tokens.

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere/base/app_identity.hpp"

namespace quillmere::ipc {

// "quillmere://join-request/{id}?token={token}", the token unchanged (the service issues
// hexadecimal tokens).
std::string join_request_url(std::uint64_t id, std::string_view token);

// The application user model id the toasts are shown under (base's, shared with the Configurator).
inline constexpr std::string_view app_user_model_id = base::app_user_model_id;

// Whether two secrets are equal, in a time that depends on their length only.
bool constant_time_eq(std::string_view a, std::string_view b);

// A Hop speed as the Group stores it: not finite gives 500, else the value limited to 0..3000.
double clamp_rate(double rate);

}  // namespace quillmere::ipc
