#include "quillmere/session/frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/session/testing/memory_streams.hpp"

namespace quillmere::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(const RequestEnvelope& envelope) {
  testing::MemoryOutput out;
  EXPECT_TRUE(link::write_service_frame(out, envelope));
  return Bytes(out.bytes.begin() + 4, out.bytes.end());
}
Bytes encoded(const ReplyEnvelope& envelope) {
  testing::MemoryOutput out;
  EXPECT_TRUE(link::write_helper_frame(out, envelope));
  return Bytes(out.bytes.begin() + 4, out.bytes.end());
}

domain::Screen screen() {
  domain::Screen s = domain::Screen::new_assumed("node", 10.0, 20.0);
  s.pixel_width = 1920;
  s.system = domain::SystemDisplay{{0, 0, 1920, 1080}, {{"m1", "Monitor"}}, true};
  return s;
}

TEST(SessionFramesTest, ByteVectors) {
  struct Case {
    std::string name;
    Bytes bytes;
    Bytes expected;
    bool tail = false;  // only the last bytes are compared
  };
  const Case cases[] = {
      {"layout switch, id 5", encoded(RequestEnvelope{5, request::LayoutSwitch{}}), {0x05, 0x04}},
      {"successful Done, id 5", encoded(ReplyEnvelope{5, reply::Done{{}}}), {0x05, 0x00, 0x00}},
      {"failed Done",
       encoded(ReplyEnvelope{1, reply::Done{std::unexpected("no")}}),
       {0x01, 0x00, 0x01, 0x02, 'n', 'o'}},
      {"displays changed event, id 0",
       encoded(ReplyEnvelope{0, reply::Event{event::DisplaysChanged{}}}),
       {0x00, 0x09, 0x04}},
      {"key 65535 pressed",
       encoded(RequestEnvelope{1, request::InjectKey{65535, true}}),
       {0x01, 0x03, 0xFF, 0xFF, 0x03, 0x01}},
      {"edge steps -1 and 1",
       encoded(RequestEnvelope{2, request::CrossScreenEdge{{}, 0, 0, -1, 1}}),
       {0x01, 0x02},
       true},
      {"edge step -2147483648",
       encoded(RequestEnvelope{
           1, request::CrossScreenEdge{{}, 0, 0, std::numeric_limits<std::int32_t>::min(), 0}}),
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00},
       true},
      {"screens failure",
       encoded(ReplyEnvelope{3, reply::Screens{std::unexpected("x")}}),
       {0x03, 0x04, 0x01, 0x01, 'x'}},
      {"no cursor", encoded(ReplyEnvelope{4, reply::Cursor{}}), {0x04, 0x08, 0x00}},
      {"capture started",
       encoded(ReplyEnvelope{
           6, reply::CaptureStarted{{platform::Accessibility::NotRequired, std::nullopt}, true}}),
       {0x06, 0x05, 0x03, 0x00, 0x01}},
      {"key event",
       encoded(ReplyEnvelope{
           0, reply::Event{event::Input{{300, platform::captured::Key{4, true, 3}}}}}),
       {0x00, 0x09, 0x00, 0xAC, 0x02, 0x03, 0x04, 0x01, 0x03}},
      {"release without a place",
       encoded(RequestEnvelope{7, request::CaptureRelease{}}),
       {0x07, 0x11, 0x00}},
      {"held displays",
       encoded(RequestEnvelope{8, request::CaptureOwnDisplays{platform::OwnDisplaysMode::held()}}),
       {0x08, 0x16, 0x01}},
  };
  for (const auto& c : cases) {
    if (c.tail) {
      ASSERT_GE(c.bytes.size(), c.expected.size()) << c.name;
      EXPECT_EQ(
          Bytes(c.bytes.end() - static_cast<std::ptrdiff_t>(c.expected.size()), c.bytes.end()),
          c.expected)
          << c.name;
      continue;
    }
    EXPECT_EQ(c.bytes, c.expected) << c.name;
  }
}

// Every kind survives the trip through a frame and back.
TEST(SessionFramesTest, EveryKindRoundTrips) {
  protocol::portal_messages::PortalLayer layer;
  layer.screen = screen();
  layer.colors = {{1, 2, 3}};
  layer.style = {0.5};
  layer.seed = 0.25F;
  layer.view.motion = domain::Motion{1, 2, 3, 4, 5, std::nullopt};
  domain::HopPlan plan{"node", domain::Topology{3, {screen()}}, {"other"}, 500, 40, true};
  const std::vector<SessionRequest> requests = {
      request::InjectPointer{screen(), 1.5, 2.5,
                             protocol::messages::pointer_action::Scroll{-120, 3}},
      request::ReleaseButton{protocol::messages::MouseButton::Forward},
      request::CrossScreenEdge{screen(), 3, 4, -5, 6},
      request::InjectKey{0xE0, true},
      request::LayoutSwitch{},
      request::SetCursorVisible{true},
      request::ClipboardChangeCount{},
      request::ClipboardRead{},
      request::ClipboardWrite{
          {{domain::ClipboardText{"a"}, domain::ClipboardPng{{0xFF, 0x00}}}, true}},
      request::ClipboardClear{},
      request::Displays{"node"},
      request::MoveScreen{"node", {"a", "b", domain::Edge::Top, 12.5}},
      request::Program{{"key", 9, {{0, 1, 2}}, {"px", "deg"}}},
      request::Draw{{layer}},
      request::Crossings{{{{0, 0, 10, 10}, domain::Edge::Bottom, 1, 2}}},
      request::CaptureStart{},
      request::CaptureGrab{},
      request::CaptureRelease{platform::ReleasePlace{screen(), 7, 8}},
      request::CursorPosition{},
      request::NotifyJoin{{42, "00ff", "Desk", "123456"}},
      request::NotifyUpdate{{"2.0.0"}},
      request::CaptureSuppress{true},
      request::CaptureOwnDisplays{platform::OwnDisplaysMode::planned(plan)},
  };
  ASSERT_EQ(requests.size(), 23u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RequestEnvelope envelope{i + 1, requests[i]};
    testing::MemoryOutput out;
    ASSERT_TRUE(link::write_service_frame(out, envelope));
    testing::MemoryInput in(out.bytes);
    EXPECT_EQ(link::read_service_frame(in), envelope) << kind_name(requests[i]);
  }
  EXPECT_EQ(kind_name(requests[0]), "InjectPointer");
  EXPECT_EQ(kind_name(requests[22]), "CaptureOwnDisplays");

  const platform::CaptureState lost{platform::Accessibility::Missing, "no hooks"};
  const std::vector<SessionReply> replies = {
      reply::Done{std::unexpected("failed")},
      reply::Crossed{true},
      reply::ChangeCount{7},
      reply::Clipboard{
          domain::ClipboardCopy{{domain::ClipboardHtml{"<b>"}, domain::ClipboardRtf{{1}}}, false}},
      reply::Screens{std::vector<domain::Screen>{screen()}},
      reply::CaptureStarted{lost, false},
      reply::Grabbed{true},
      reply::Released{false},
      reply::Cursor{domain::Point{1, 2}},
      reply::Event{event::Input{{5, platform::captured::Motion{{1, 2}, {3, 4}, {0, 0, 5, 5}}}}},
      reply::Event{
          event::Input{{6,
                        platform::captured::Hop{
                            {1, 2}, {3, 4}, {0, 0, 5, 5}, {"a", "b", {1, 1}, {2, 2}, {3, 3}}}}}},
      reply::Event{
          event::Input{{7, platform::captured::Action{protocol::messages::pointer_action::Button{
                               protocol::messages::MouseButton::Middle, true}}}}},
      reply::Event{event::CaptureReleased{}},
      reply::Event{event::CaptureLost{lost}},
      reply::Event{event::CaptureState{lost}},
      reply::Event{event::PortalFailed{{"key", 3, "bad program"}}},
      reply::Event{event::AcceptsInsertion{true}},
  };
  for (const auto& r : replies) {
    const ReplyEnvelope envelope{0, r};
    testing::MemoryOutput out;
    ASSERT_TRUE(link::write_helper_frame(out, envelope));
    testing::MemoryInput in(out.bytes);
    EXPECT_EQ(link::read_helper_frame(in), envelope) << debug_text(r);
  }
  EXPECT_EQ(debug_text(SessionReply{reply::Done{std::unexpected("x")}}),
            "Done { result: Err(\"x\") }");
}

// One row per codec failure, and the edge of each varint width.
TEST(SessionFramesTest, MalformedPayloads) {
  using E = LinkCodecError;
  struct Case {
    std::string name;
    bool request;  // decoded as a RequestEnvelope, else as a ReplyEnvelope
    Bytes payload;
    std::optional<E> error;  // none: decodes
  };
  const Case cases[] = {
      {"empty payload", true, {}, E::UnexpectedEnd},
      {"ends inside a field", true, {0x05, 0x03, 0x04}, E::UnexpectedEnd},
      {"u16 third byte 03", true, {0x01, 0x03, 0xFF, 0xFF, 0x03, 0x01}, std::nullopt},
      {"u16 third byte 04", true, {0x01, 0x03, 0xFF, 0xFF, 0x04, 0x01}, E::BadVarint},
      {"u32 fifth byte 0F",
       false,
       {0x00, 0x09, 0x00, 0x00, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       std::nullopt},
      {"u32 fifth byte 10",
       false,
       {0x00, 0x09, 0x00, 0x00, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10},
       E::BadVarint},
      {"u64 tenth byte 01",
       true,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x04},
       std::nullopt},
      {"u64 tenth byte 02",
       true,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x04},
       E::BadVarint},
      {"longer varint 80 00", true, {0x80, 0x00, 0x04}, std::nullopt},
      {"bool 2", true, {0x01, 0x03, 0x04, 0x02}, E::BadBool},
      {"option tag 2", false, {0x01, 0x02, 0x02}, E::BadOptionTag},
      {"screen id not UTF-8", true,
       [] {
         Bytes b{0x01, 0x00, 0x01, 0xFF};  // InjectPointer, Screen id of one byte FF
         b.resize(b.size() + 64, 0);
         return b;
       }(),
       E::BadUtf8},
      {"Png of the same byte", true, {0x01, 0x08, 0x01, 0x03, 0x01, 0xFF, 0x00}, std::nullopt},
      {"request index 23", true, {0x01, 0x17}, E::UnknownVariant},
      {"reply index 10", false, {0x01, 0x0A}, E::UnknownVariant},
      {"event index 7", false, {0x00, 0x09, 0x07}, E::UnknownVariant},
      {"mouse button 5", true, {0x01, 0x01, 0x05}, E::UnknownVariant},
      {"edge 4", true,
       [] {
         // A Crossings request with one strip whose edge is 4.
         Bytes b{0x01, 0x0E, 0x01};
         b.resize(b.size() + 32, 0);
         b.push_back(0x04);
         b.resize(b.size() + 16, 0);
         return b;
       }(),
       E::UnknownVariant},
      {"accessibility 4", false, {0x01, 0x05, 0x04, 0x00, 0x00}, E::UnknownVariant},
      {"list count 2^40", true, {0x01, 0x0D, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, E::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    std::optional<E> got;
    if (c.request) {
      auto r = link::decode_request_payload(c.payload);
      if (!r) got = r.error();
    } else {
      auto r = link::decode_reply_payload(c.payload);
      if (!r) got = r.error();
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
  // The forms the accepted rows decode to.
  EXPECT_EQ(link::decode_request_payload(Bytes{0x80, 0x00, 0x04}),
            (RequestEnvelope{0, request::LayoutSwitch{}}));
  EXPECT_EQ(link::decode_request_payload(Bytes{0x01, 0x03, 0xFF, 0xFF, 0x03, 0x01}),
            (RequestEnvelope{1, request::InjectKey{65535, true}}));
}

// Frames read through a stream: a bad payload is invalid data carrying the codec failure, a
// stream that ends early is the stream's unexpected end, and bytes after the envelope are ignored.
TEST(SessionFramesTest, ReadingFrames) {
  {
    testing::MemoryInput in(Bytes{0x00, 0x00, 0x00, 0x00});
    const auto r = link::read_helper_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, link::IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().codec, LinkCodecError::UnexpectedEnd);
  }
  {
    testing::MemoryInput in(Bytes{0x05, 0x00, 0x00, 0x00, 0x05, 0x04});
    const auto r = link::read_service_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, link::IoErrorKind::UnexpectedEnd);
  }
  {
    testing::MemoryInput in(
        Bytes{0x04, 0x00, 0x00, 0x00, 0x05, 0x04, 0xEE, 0xEE, 0x02, 0x00, 0x00, 0x00, 0x06, 0x04});
    EXPECT_EQ(link::read_service_frame(in), (RequestEnvelope{5, request::LayoutSwitch{}}));
    EXPECT_EQ(link::read_service_frame(in), (RequestEnvelope{6, request::LayoutSwitch{}}));
  }
  {
    testing::MemoryInput in(Bytes{0x01, 0x00});
    const auto r = link::read_helper_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, link::IoErrorKind::UnexpectedEnd);
  }
}

// The payload limit is inclusive, on reading and on writing; a frame over it is refused before
// anything is read past its length or written at all.
TEST(SessionFramesTest, FrameLimit) {
  auto frame_of = [](std::uint32_t length) {
    Bytes b{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    b.push_back(0x05);
    b.push_back(0x04);
    b.resize(4 + std::size_t{length}, 0);
    return b;
  };
  {
    const Bytes at_limit = frame_of(4'194'304);
    testing::MemoryInput in(at_limit);
    EXPECT_EQ(link::read_service_frame(in), (RequestEnvelope{5, request::LayoutSwitch{}}));
  }
  {
    const Bytes over = frame_of(4'194'305);
    testing::MemoryInput in(over);
    const auto r = link::read_service_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, link::IoErrorKind::Other);
    EXPECT_EQ(r.error().text(), "session desktop frame too large");
    EXPECT_EQ(in.position, 4u);  // nothing read past the length
  }
  {
    testing::MemoryInput in(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(link::read_helper_frame(in).error().text(), "session desktop frame too large");
  }
  // id, index, representation count, representation index, a 4-byte length, the bytes, and the
  // concealed flag: 9 bytes around the image.
  auto image = [](std::size_t n) {
    return RequestEnvelope{
        1, request::ClipboardWrite{{{domain::ClipboardPng{Bytes(n, 0xAB)}}, false}}};
  };
  {
    testing::MemoryOutput out;
    ASSERT_TRUE(link::write_service_frame(out, image(4'194'304 - 9)));
    EXPECT_EQ(out.bytes.size(), 4u + 4'194'304u);
    EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + 4), (Bytes{0x00, 0x00, 0x40, 0x00}));
    EXPECT_EQ(out.flushes, 1u);
  }
  {
    testing::MemoryOutput out;
    const auto r = link::write_service_frame(out, image(4'194'305 - 9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "session desktop frame too large");
    EXPECT_TRUE(r.error().nothing_written);
    EXPECT_TRUE(out.bytes.empty());
    EXPECT_EQ(out.flushes, 0u);
  }
  {
    testing::MemoryOutput out;
    const ReplyEnvelope big{2, reply::Clipboard{domain::ClipboardCopy{
                                   {domain::ClipboardPng{Bytes(4'194'305 - 8, 0)}}, false}}};
    const auto r = link::write_helper_frame(out, big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "session desktop frame too large");
    EXPECT_TRUE(out.bytes.empty());
  }
}

// The receiver dates input at its own clock minus the age, and at its own clock when the clock has
// not run that long.
TEST(SessionFramesTest, CapturedAt) {
  const base::clock::TimePoint now{std::chrono::seconds(10)};
  EXPECT_EQ(captured_at(now, 1'500'000), now - std::chrono::microseconds(1'500'000));
  EXPECT_EQ(captured_at(now, 10'000'000), base::clock::TimePoint{});
  EXPECT_EQ(captured_at(now, 10'000'001), now);
  EXPECT_EQ(captured_at(now, std::numeric_limits<std::uint64_t>::max()), now);
}

}  // namespace
}  // namespace quillmere::session
