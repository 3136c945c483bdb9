#include "random_source.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace quillmere::base::random {

// GnuTLS's generator, seeded and reseeded from the kernel's (getrandom).
bool system_random(std::span<std::uint8_t> out) {
  return gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) == 0;
}

}  // namespace quillmere::base::random
