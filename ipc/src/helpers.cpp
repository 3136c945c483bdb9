#include "quillmere/ipc/helpers.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace quillmere::ipc {

std::string join_request_url(std::uint64_t id, std::string_view token) {
  return fmt::format("{}{}?token={}", "quillmere://join-request/", id, token);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmere::ipc
