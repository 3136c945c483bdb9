#pragma once
// Small pieces of the pipe that other parts of the service use: the comparison of secrets such as
// join-request tokens, and the stored form of a Hop speed.

#include <string_view>

namespace quillmere::ipc {

// Whether two secrets are equal, in a time that depends on their length only.
bool constant_time_eq(std::string_view a, std::string_view b);

// A Hop speed as the Group stores it: not finite gives 500, else the value limited to 0..3000.
double clamp_rate(double rate);

}  // namespace quillmere::ipc
