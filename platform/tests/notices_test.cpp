#include "quillmere/platform/notices.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"

namespace quillmere::platform {
namespace {

TEST(Notices, JoinRequestLink) {
  EXPECT_EQ(join_request_url(42, "00ff"), "quillmere://join-request/42?token=00ff");
  EXPECT_EQ(join_request_url(0, "a&b=c?d#e"), "quillmere://join-request/0?token=a&b=c?d#e");
}

// The toast helper reads the notice back from the JSON the service writes.
TEST(Notices, JoinNoticeJsonRoundTrip) {
  const JoinNotice notice{7, "0123456789abcdef0123456789abcdef", "Bravo", "042042"};
  const std::string text = base::json::write_compact_json(notice);
  EXPECT_EQ(
      text,
      R"({"request_id":7,"token":"0123456789abcdef0123456789abcdef","display_name":"Bravo","code":"042042"})");
  EXPECT_EQ(base::json::read_text<JoinNotice>(text).value(), notice);
}

TEST(Notices, UpdateNoticeJsonRoundTrip) {
  const std::string text = R"({"version":"2.4.1"})";
  EXPECT_EQ(base::json::write_compact_json(UpdateNotice{"2.4.1"}), text);
  EXPECT_EQ(base::json::read_text<UpdateNotice>(text).value(), UpdateNotice{"2.4.1"});
}

}  // namespace
}  // namespace quillmere::platform
