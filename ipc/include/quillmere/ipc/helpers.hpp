#pragma once
// Small pieces of the pipe that other parts of the service use: the comparison of secrets such as
// join-request tokens.

#include <string_view>

namespace quillmere::ipc {

// Whether two secrets are equal, in a time that depends on their length only.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace quillmere::ipc
