#include "quillmere/platform/notices.hpp"

#include <fmt/format.h>

#include "quillmere/base/json_write.hpp"

namespace quillmere::platform {

std::string join_request_url(std::uint64_t id, std::string_view token) {
  return fmt::format("{}{}?token={}", "quillmere://join-request/", id, token);
}

void write_json(base::json::JsonWriter& w, const JoinNotice& notice) {
  w.begin_object();
  w.member("request_id", notice.request_id);
  w.member("token", notice.token);
  w.member("display_name", notice.display_name);
  w.member("code", notice.code);
  w.end_object();
}

void write_json(base::json::JsonWriter& w, const UpdateNotice& notice) {
  w.begin_object();
  w.member("version", notice.version);
  w.end_object();
}

}  // namespace quillmere::platform
