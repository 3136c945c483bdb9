#include "quillmere/ipc/helpers.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cmath>

namespace quillmere::ipc {

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
}

double clamp_rate(double rate) {
  if (!std::isfinite(rate)) return 500.0;
  return std::clamp(rate, 0.0, 3000.0);
}

}  // namespace quillmere::ipc
