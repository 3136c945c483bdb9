#include "quillmere/base/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillmere::base::base64 {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, TheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(encode(bytes(plain)), text);
    EXPECT_EQ(decode(text), bytes(plain));
  }
  EXPECT_EQ(encode(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64, EveryLengthRoundTrips) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data;
  for (std::size_t n = 0; n < 100; ++n) {
    SCOPED_TRACE(n);
    const std::string text = encode(data);
    EXPECT_EQ(text.size(), encoded_size(n));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(decode(text), data);
    data.push_back(static_cast<std::uint8_t>(rng()));
  }
}

TEST(Base64, OnlyCanonicalTextIsAccepted) {
  struct Case {
    const char* name;
    const char* text;
    DecodeError error;
  };
  const Case cases[] = {
      {"padding missing", "Zg", DecodeError::Length},
      {"one pad of two missing", "Zg=", DecodeError::Length},
      {"three pads", "Z===", DecodeError::Padding},
      {"only pads", "====", DecodeError::Padding},
      {"pad inside", "Zg==Zg==", DecodeError::Character},
      {"pad before a character", "Zg=v", DecodeError::Character},
      {"line break", "Zm9v\nYmFy", DecodeError::Length},
      {"space in a group", "Zm 9", DecodeError::Character},
      {"url alphabet", "-_-_", DecodeError::Character},
      {"bad character in the last group", "Zm9v*g==", DecodeError::Character},
      {"two pads, bits left", "Zh==", DecodeError::TrailingBits},
      {"one pad, bits left", "Zm9=", DecodeError::TrailingBits},
      {"byte above ascii", "Zm9\xC3", DecodeError::Character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.text), std::unexpected(c.error));
  }
}

TEST(Base64, DecodeToReplacesTheBuffer) {
  std::vector<std::uint8_t> out{1, 2, 3, 4};
  ASSERT_TRUE(decode_to(out, "Zm8="));
  EXPECT_EQ(out, bytes("fo"));
  EXPECT_FALSE(decode_to(out, "Zm8*"));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quillmere::base::base64
