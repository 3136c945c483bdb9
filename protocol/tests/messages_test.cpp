#include "quillmere/protocol/messages.hpp"

#include <gtest/gtest.h>

#include "quillmere/protocol/binary_codec.hpp"
#include "registers_test_samples.hpp"

namespace quillmere::protocol::messages {
namespace {

using binary_codec::BinaryError;

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<std::uint8_t> out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

std::vector<std::uint8_t> encode(const PeerMessage& m) {
  binary_codec::Writer w;
  m.encode(w);
  return w.take();
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::uint8_t> f64_one = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};

TEST(PeerMessage, ByteForms) {
  struct Case {
    const char* name;
    PeerMessage message;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"Hello a", Hello{"a"}, bytes({0x00, 0x01, 0x61, 0x15})},
      {"empty final Registers", Registers{{}, true}, bytes({0x02, 0x00, 0x01})},
      {"SwitchLayout", SwitchLayout{}, bytes({0x06})},
      {"AttemptEnd 300", AttemptEnd{300}, bytes({0x0E, 0xAC, 0x02})},
      {"JoinDecision approved", JoinDecision{join_decision::Approved{}}, bytes({0x14, 0x00})},
      {"JoinDecision refused expired",
       JoinDecision{join_decision::Refused{JoinRefusal::Expired, "x"}},
       bytes({0x14, 0x01, 0x01, 0x01, 0x78})},
      {"CrossingEnded 1", CrossingEnded{1}, bytes({0x20, 0x01})},
      {"KeyInput 16384 takes three bytes", KeyInput{16384, true},
       bytes({0x05, 0x80, 0x80, 0x01, 0x01})},
      {"Scroll -1 is zig-zag 01", Pointer{"s", 1.0, 1.0, pointer_action::Scroll{-1, 1}},
       cat(cat(cat(bytes({0x04, 0x01, 's'}), f64_one), f64_one), bytes({0x02, 0x01, 0x02}))},
      {"Cross without motion", AttemptStep{5, domain::attempt::Cross{1.0, std::nullopt}},
       cat(bytes({0x0C, 0x05, 0x02}), cat(f64_one, bytes({0x00})))},
      {"Button", Pointer{"", 1.0, 1.0, pointer_action::Button{MouseButton::Forward, true}},
       cat(cat(cat(bytes({0x04, 0x00}), f64_one), f64_one), bytes({0x01, 0x04, 0x01}))},
      {"NativeHop top", NativeHop{"", 1.0, 1.0, domain::Edge::Top},
       cat(cat(cat(bytes({0x11, 0x00}), f64_one), f64_one), bytes({0x03}))},
      {"ArrangeReply done without text", ArrangeReply{2, arrange_outcome::Done{}},
       bytes({0x10, 0x02, 0x00, 0x00})},
      {"JoinRequest without model and os", JoinRequest{"n", "N", std::nullopt, std::string("w")},
       bytes({0x12, 0x01, 'n', 0x01, 'N', 0x00, 0x01, 0x01, 'w'})},
      {"FocusReport without pointer", FocusReport{1, "i", std::nullopt},
       bytes({0x1D, 0x01, 0x01, 'i', 0x00})},
      {"Reserved8 variant 1", Reserved8{1}, bytes({0x08, 0x01})},
      {"Copy",
       Copy{
           domain::ClipboardCopy{{domain::ClipboardText{"hi"}, domain::ClipboardPng{{1, 2}}}, true},
           {domain::ClipboardKind::Rtf},
           3,
           "o"},
       bytes({0x07, 0x02, 0x00, 0x02, 'h', 'i', 0x03, 0x02, 0x01, 0x02, 0x01, 0x01, 0x02, 0x03,
              0x01, 'o'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.message), c.expected) << c.name;
    auto decoded = PeerMessage::decode(c.expected);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(*decoded, c.message) << c.name;
  }
}

TEST(PeerMessage, FocusAndLeaseHandoverDifferOnlyInTheirFirstByte) {
  FocusRecord f{7, "src", "dst", "screen", 12.5, -3.0};
  auto focus = encode(Focus{f});
  auto handover = encode(LeaseHandover{f});
  ASSERT_EQ(focus.size(), handover.size());
  EXPECT_EQ(focus[0], 0x03);
  EXPECT_EQ(handover[0], 0x19);
  EXPECT_TRUE(std::equal(focus.begin() + 1, focus.end(), handover.begin() + 1));
}

TEST(PeerMessage, RefusesOutOfRangeIndexes) {
  const auto d = f64_one;
  auto pointer_with = [&](std::initializer_list<int> action) {
    return cat(cat(cat(bytes({0x04, 0x00}), d), d), bytes(action));
  };
  // A Window of two zero floats and eight zero durations, then the curves.
  std::vector<std::uint8_t> window(80, 0);
  auto attempt_start_with_curve = [&](int curve) {
    auto b = bytes(
        {0x0B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});  // attempt 1, "", "", "", no colours, no style
    b = cat(b, window);
    for (int i = 0; i < 8; ++i) b.push_back(i == 7 ? static_cast<std::uint8_t>(curve) : 0);
    b = cat(b, std::vector<std::uint8_t>(64, 0));  // tuning
    return cat(b, bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    BinaryError error;
  };
  const Case cases[] = {
      {"empty input", {}, BinaryError::UnexpectedEnd},
      {"kind 33", bytes({0x21}), BinaryError::Invalid},
      {"kind 33 as a long varint", bytes({0xA1, 0x00}), BinaryError::Invalid},
      {"edge 4", cat(cat(cat(bytes({0x11, 0x00}), d), d), bytes({0x04})), BinaryError::Invalid},
      {"pointer action 3", pointer_with({0x03}), BinaryError::Invalid},
      {"mouse button 5", pointer_with({0x01, 0x05, 0x00}), BinaryError::Invalid},
      {"button pressed 2", pointer_with({0x01, 0x00, 0x02}), BinaryError::BadBool},
      {"join refusal 4", bytes({0x14, 0x01, 0x04, 0x00}), BinaryError::Invalid},
      {"join decision 2", bytes({0x14, 0x02}), BinaryError::Invalid},
      {"attempt step 4", bytes({0x0C, 0x01, 0x04}), BinaryError::Invalid},
      {"cross motion tag 2", cat(bytes({0x0C, 0x01, 0x02}), cat(d, bytes({0x02}))),
       BinaryError::BadOption},
      {"curve 4", attempt_start_with_curve(4), BinaryError::Invalid},
      {"update side 2", bytes({0x0D, 0x01, 0x02}), BinaryError::Invalid},
      {"arrange outcome 2", bytes({0x10, 0x01, 0x02}), BinaryError::Invalid},
      {"reserved kind 8 variant 2", bytes({0x08, 0x02}), BinaryError::Invalid},
      {"dropped representation 4", bytes({0x07, 0x00, 0x00, 0x01, 0x04}), BinaryError::Invalid},
      {"representation 4", bytes({0x07, 0x01, 0x04}), BinaryError::Invalid},
      {"hello without version", bytes({0x00, 0x01, 0x61}), BinaryError::UnexpectedEnd},
      {"text of invalid UTF-8", bytes({0x09, 0x02, 0xC3, 0x28}), BinaryError::BadUtf8},
      {"register count beyond the input", bytes({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       BinaryError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto decoded = PeerMessage::decode(c.input);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
  // The valid neighbours of the refused values.
  EXPECT_TRUE(PeerMessage::decode(attempt_start_with_curve(3)));
  EXPECT_TRUE(PeerMessage::decode(bytes({0x14, 0x01, 0x03, 0x00})));
}

TEST(PeerMessage, EveryKindRoundTrips) {
  test_samples::Gen gen(2024);
  for (std::uint32_t kind = 0; kind < peer_message_kind_count; ++kind) {
    for (int i = 0; i < 30; ++i) {
      PeerMessage m = gen.message(kind);
      ASSERT_EQ(m.index(), kind);
      auto encoded = encode(m);
      EXPECT_EQ(encoded[0], kind);
      auto decoded = PeerMessage::decode(encoded);
      ASSERT_TRUE(decoded) << m.kind_name() << ": " << binary_codec::text(decoded.error());
      EXPECT_EQ(*decoded, m) << m.kind_name();
      // Bytes after the message are not looked at.
      encoded.push_back(0xFF);
      EXPECT_EQ(PeerMessage::decode(encoded), m) << m.kind_name();
      encoded.pop_back();
      // A decode gives the whole message or a failure: no proper prefix decodes.
      for (std::size_t n = 0; n < encoded.size(); ++n) {
        ASSERT_FALSE(PeerMessage::decode(std::span(encoded).first(n)))
            << m.kind_name() << " prefix " << n;
      }
    }
  }
}

TEST(PeerMessage, ReservedKindsDecode) {
  EXPECT_EQ(PeerMessage::decode(bytes({0x08, 0x00})), PeerMessage(Reserved8{0}));
  EXPECT_EQ(PeerMessage::decode(bytes({0x0A, 0x01, 'r'})), PeerMessage(Reserved10{"r"}));
  EXPECT_EQ(PeerMessage(Reserved10{}).kind_name(), "Reserved10");
}

TEST(PeerMessage, CopiesOwnTheirData) {
  test_samples::Gen gen(1);
  PeerMessage start = gen.message(11);
  PeerMessage copy = start;
  copy.get_if<AttemptStart>()->look->portal += "-changed";
  EXPECT_NE(copy, start);
  EXPECT_LT(sizeof(PeerMessage), sizeof(AttemptLook));
}

}  // namespace
}  // namespace quillmere::protocol::messages
