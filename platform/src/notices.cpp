#include "quillmere/platform/notices.hpp"

namespace quillmere::platform {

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
