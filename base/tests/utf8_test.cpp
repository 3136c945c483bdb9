// Turning outside bytes into text, and trimming white space the way texts are compared.

#include "quillmere/base/utf8.hpp"

#include <gtest/gtest.h>

namespace quillmere::base::utf8 {
namespace {

TEST(Utf8Lossy, EveryByteThatStartsNoSequenceBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"well-formed", "Quillm\xC3\xA8re \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Quillm\xC3\xA8re \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a lone continuation byte", "a\x80z", "a" + r + "z"},
      {"a cut sequence at the end", "a\xE2\x82", "a" + r + r},
      {"an overlong form", "\xC0\xAF", r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"a NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.bytes), c.text) << c.name;
    EXPECT_TRUE(valid(lossy(c.bytes))) << c.name;
  }
}

TEST(Utf8Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t LocalSubnet\r\n"), "LocalSubnet");
  EXPECT_EQ(trim_white_space("\xC2\xA0"
                             "5353\xE3\x80\x80"),
            "5353");  // no-break and ideographic
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space("  \xE2\x80\x83 "), "");
  EXPECT_EQ(trim_white_space("\x80 x \x80"), "\x80 x \x80");  // malformed bytes are no white space
  EXPECT_EQ(trim_white_space("x\xE2\x80"), "x\xE2\x80");
}

}  // namespace
}  // namespace quillmere::base::utf8
