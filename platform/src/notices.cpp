#include "quillmere/platform/notices.hpp"

#include <fmt/format.h>

namespace quillmere::platform {

std::string join_request_url(std::uint64_t id, std::string_view token) {
  return fmt::format("{}{}?token={}", "quillmere://join-request/", id, token);
}

}  // namespace quillmere::platform
