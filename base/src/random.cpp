#include "quillmere/base/random.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "random_source.hpp"

namespace quillmere::base::random {

void fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (!system_random(out)) {
    // Carrying on would hand out predictable identifiers and tokens.
    std::fputs("quillmere: the system's random source failed\n", stderr);
    std::abort();
  }
}

std::uint64_t u64() {
  std::array<std::uint8_t, 8> b;
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

std::string hex_token128() {
  static constexpr char digits[] = "0123456789abcdef";
  std::array<std::uint8_t, 16> b;
  fill(b);
  std::string out(32, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 0x0f];
  }
  return out;
}

}  // namespace quillmere::base::random
