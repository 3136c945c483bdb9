#include "quillmere/ipc/helpers.hpp"

#include <gnutls/gnutls.h>

namespace quillmere::ipc {

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmere::ipc
