#pragma once

// The file content that the crash-safety writer puts down for one generation. Every generation
// differs in its counter and in every register, so a file that mixes two generations or stops
// short is told apart from a complete one.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quillmere::crash_test {

inline constexpr int registers_per_generation = 400;

// A large enough file that a kill has a fair chance of landing while it is being written.
inline std::string raw_content(std::uint64_t generation) {
  std::string out = fmt::format("{{\n  \"counter\": {},\n  \"registers\": [", generation);
  for (int i = 0; i < registers_per_generation; ++i) {
    out += fmt::format("{}\n    {{\"generation\": {}, \"index\": {}}}", i == 0 ? "" : ",",
                       generation, i);
  }
  out += "\n  ]\n}";
  return out;
}

}  // namespace quillmere::crash_test
