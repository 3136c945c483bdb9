#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

#include "random_source.hpp"

namespace quillmere::base::random {

// The system's preferred generator (BCryptGenRandom), which takes at most ULONG bytes a call.
bool system_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace quillmere::base::random
