#include <gtest/gtest.h>

#include <quillmere/protocol/frame.hpp>
#include <quillmere/protocol/messages.hpp>

namespace quillmere::protocol::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;
using messages::Hello;
using messages::PeerMessage;

Bytes with_header(Bytes body, std::uint8_t version = PROTOCOL_VERSION,
                  Bytes magic = {'Q', 'L', 'M', 'R'}) {
  Bytes out = magic;
  out.push_back(version);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const Bytes hello_a{0x00, 0x01, 'a', 0x15};  // Hello from "a", version 21

TEST(Frame, EncodesMagicVersionAndBody) {
  auto frame = encode(PeerMessage{Hello{"a"}});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, with_header(hello_a));
  EXPECT_EQ(decode(*frame), PeerMessage{Hello{"a"}});
}

TEST(Frame, DecodeOutcomes) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<FrameError> error;  // nothing: decodes to Hello "a"
  };
  const std::vector<Case> cases = {
      {"empty", {}, FrameError::truncated()},
      {"four bytes", {'Q', 'L', 'M', 'R'}, FrameError::truncated()},
      {"other magic", with_header(hello_a, 21, {'Q', 'L', 'M', 'X'}), FrameError::bad_magic()},
      {"other magic and version", with_header(hello_a, 20, {'X', 'L', 'M', 'R'}),
       FrameError::bad_magic()},
      {"version 20", with_header(hello_a, 20), FrameError::unsupported_version(20)},
      {"version 255", with_header({}, 255), FrameError::unsupported_version(255)},
      {"header without body", with_header({}),
       FrameError::decode("Hit the end of buffer, expected more data")},
      {"cut body", with_header({0x00, 0x05, 'a'}),
       FrameError::decode("Hit the end of buffer, expected more data")},
      {"extra bytes after the message", with_header({0x00, 0x01, 'a', 0x15, 0xff, 0xff}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.frame);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, PeerMessage{Hello{"a"}});
    }
  }
  // An unknown kind index fails in the body decoder as well.
  auto unknown = decode(with_header({33}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, FrameErrorKind::Decode);
}

TEST(FrameError, DisplayAndDebugForms) {
  struct Case {
    FrameError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {FrameError::truncated(), "frame too short", "Truncated"},
      {FrameError::bad_magic(), "invalid magic", "BadMagic"},
      {FrameError::unsupported_version(20), "unsupported protocol version 20",
       "UnsupportedVersion(20)"},
      {FrameError::decode("frame too large"), "decode failed: frame too large",
       "Decode(\"frame too large\")"},
      {FrameError::encode("Copy too large"), "encode failed: Copy too large",
       "Encode(\"Copy too large\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace quillmere::protocol::frame
