#include "quillmere/base/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "quillmere/base/random_uuid.hpp"

namespace quillmere::base {
namespace {

TEST(RandomTest, TokensAreLowercaseHexAndDistinct) {
  const std::regex hex("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto t = random::hex_token128();
    EXPECT_TRUE(std::regex_match(t, hex)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_NE(random::u64(), random::u64());
}

TEST(RandomTest, UuidIsVersion4InLowercaseText) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = random_uuid::create();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomTest, FillCoversTheWholeSpan) {
  // A 4 KiB fill that left any 64-byte block all zero would be a stuck or partial fill.
  std::vector<std::uint8_t> buf(4096, 0);
  random::fill(buf);
  for (std::size_t i = 0; i < buf.size(); i += 64) {
    bool any = false;
    for (std::size_t j = i; j < i + 64; ++j) any = any || buf[j] != 0;
    EXPECT_TRUE(any) << i;
  }
  random::fill({});  // an empty span is fine
}

}  // namespace
}  // namespace quillmere::base
