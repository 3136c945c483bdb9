// The frame codec, the request writer and the Windows pipe-name rule.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <optional>
#include <string>

#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/connection.hpp"

namespace quillmere::configurator_kit {
namespace {

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The body of a frame after its length, which must match.
std::string body_of(const LinkResult<Bytes>& frame) {
  EXPECT_TRUE(frame.has_value());
  if (!frame || frame->size() < 4) return {};
  const std::uint32_t n = std::uint32_t((*frame)[0]) | std::uint32_t((*frame)[1]) << 8 |
                          std::uint32_t((*frame)[2]) << 16 | std::uint32_t((*frame)[3]) << 24;
  EXPECT_EQ(n, frame->size() - 4);
  return std::string(frame->begin() + 4, frame->end());
}

// A stream that hands out its bytes in the chunks given, then ends.
class ScriptedStream final : public PipeStream {
 public:
  explicit ScriptedStream(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<LinkResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (chunks_.empty()) co_return std::size_t{0};
    std::string& c = chunks_.front();
    const std::size_t n = std::min(c.size(), into.size());
    std::copy_n(c.begin(), n, into.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  asio::awaitable<LinkResult<void>> write_all(std::span<const std::uint8_t>) override {
    co_return LinkResult<void>();
  }
  void close() override {}

 private:
  std::deque<std::string> chunks_;
};

std::string header(std::uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return h;
}

enum class Reader { codec, buffered };

// Every body the stream yields until its end or a failure, which ends the list as "!" + message:
// frame by frame with FrameCodec, or through a FrameReader.
std::vector<std::string> read_all(std::deque<std::string> chunks, Reader reader = Reader::codec) {
  asio::io_context io;
  ScriptedStream stream(std::move(chunks));
  FrameReader frames(stream);
  std::vector<std::string> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto reading =
              reader == Reader::codec ? FrameCodec::read_body_async(stream) : frames.next_async();
          auto got = co_await std::move(reading);
          if (!got) {
            out.push_back("!" + got.error().message);
            co_return;
          }
          if (!*got) co_return;
          out.push_back(as_text(**got));
        }
      },
      asio::detached);
  io.run();
  return out;
}

TEST(FrameCodec, ReadsBodiesHoweverTheStreamCutsThem) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<std::string> bodies;
  };
  const std::string abc = header(3) + "abc";
  const std::string large(100'000, 'L');  // more than one read of the buffered reader
  const std::vector<Case> cases = {
      {"a large frame between small ones in one chunk",
       {abc + header(100'000) + large + abc},
       {"abc", large, "abc"}},
      {"a large frame cut in three",
       {header(100'000) + large.substr(0, 10), large.substr(10, 70'000),
        large.substr(70'010) + abc},
       {large, "abc"}},
      {"whole frames", {abc + header(2) + "de"}, {"abc", "de"}},
      {"header a byte at a time",
       {abc.substr(0, 1), abc.substr(1, 1), abc.substr(2, 1), abc.substr(3, 1), "abc"},
       {"abc"}},
      {"header 1 then 3", {abc.substr(0, 1), abc.substr(1)}, {"abc"}},
      {"empty body is a body", {header(0)}, {""}},
      {"clean end before a header", {}, {}},
      {"end inside the header", {abc.substr(0, 2)}, {"!the stream ended inside a frame"}},
      {"end inside the body", {header(5) + "ab"}, {"!the stream ended inside a frame"}},
      {"announced one byte over the limit",
       {header(4'194'305) + "x"},
       {"!frame body too large: 4194305"}},
      {"announced u32 max", {header(0xFFFFFFFF)}, {"!frame body too large: 4294967295"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_all(c.chunks), c.bodies) << c.name;
    EXPECT_EQ(read_all(c.chunks, Reader::buffered), c.bodies) << c.name << " (buffered)";
  }
}

TEST(FrameCodec, TheLimitHoldsOnBothSides) {
  const std::string largest(max_frame_body, 'x');
  auto framed = FrameCodec::frame(largest);
  ASSERT_TRUE(framed.has_value());
  for (const Reader reader : {Reader::codec, Reader::buffered}) {
    const auto read = read_all({as_text(*framed) + header(1) + "y"}, reader);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].size(), max_frame_body);
    EXPECT_EQ(read[1], "y");
  }

  auto over = FrameCodec::frame(largest + "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, LinkError::Kind::InvalidData);
  EXPECT_EQ(over.error().message, "frame body too large: 4194305");
}

TEST(Requests, WriteTheEnvelopeAndTheDataOfEachType) {
  auto start = Requests::build(7, "StartMesh");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(as_text(*start),
            std::string("\x27\0\0\0", 4) + R"({"id":7,"request":{"type":"StartMesh"}})");

  struct Case {
    const char* name;
    LinkResult<Bytes> frame;
    std::string body;
  };
  const PayloadWriter null_data = [](base::json::JsonWriter& w) { w.null(); };
  const std::vector<Case> cases = {
      {"data before type", Requests::build(1, "X", &null_data),
       R"({"id":1,"request":{"data":null,"type":"X"}})"},
      {"resize: height before width", Requests::resize_screen(2, "s1", 10, 20, 300, 200),
       R"({"id":2,"request":{"data":{"origin":{"x":10,"y":20},"screen":"s1","size":{"height":200,"width":300}},"type":"ResizeScreen"}})"},
      {"arrange", Requests::arrange_screen(3, "s1", -1.5, 0.1),
       R"({"id":3,"request":{"data":{"origin":{"x":-1.5,"y":0.1},"screen":"s1"},"type":"ArrangeScreen"}})"},
      {"move", Requests::move_node(4, "n1", 2, 3),
       R"({"id":4,"request":{"data":{"delta":{"x":2,"y":3},"node":"n1"},"type":"MoveNode"}})"},
      {"reset size", Requests::reset_screen_size(5, "s\"1"),
       R"({"id":5,"request":{"data":"s\"1","type":"ResetScreenSize"}})"},
      {"no preview is a present null", Requests::set_crossing_preview(6, std::nullopt),
       R"({"id":6,"request":{"data":{"preview":null},"type":"SetCrossingPreview"}})"},
      {"program", Requests::get_portal_program(18446744073709551615u, "aurora"),
       R"({"id":18446744073709551615,"request":{"data":{"portal":"aurora"},"type":"GetPortalProgram"}})"},
      {"subscribe", Requests::subscribe(8), R"({"id":8,"request":{"type":"Subscribe"}})"},
      {"topology", Requests::get_topology(9), R"({"id":9,"request":{"type":"GetTopology"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(c.frame), c.body) << c.name;

  CrossingPreviewRequest preview;
  preview.screen = "s1";
  preview.revision = 12;
  Screen screen;
  screen.id = "s1";
  screen.width = 300;
  preview.screens = {screen};
  const std::string with = body_of(Requests::set_crossing_preview(1, preview));
  EXPECT_TRUE(with.starts_with(
      R"({"id":1,"request":{"data":{"preview":{"screen":"s1","topology":{"revision":12,"screens":[{"id":"s1",)"))
      << with;
}

TEST(Requests, ANumberThatCannotBeWrittenFailsTheRequest) {
  auto nan = Requests::arrange_screen(1, "s1", std::nan(""), 0);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().kind, LinkError::Kind::Unwritable);
}

TEST(PipeName, TheWindowsFormKeepsOnlyAFullPipePath) {
  struct Case {
    const char* name;
    std::optional<std::string_view> variable;
    std::string pipe;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "quillmere"},
      {"empty", "", "quillmere"},
      {"bare name", "elsewhere", "quillmere"},
      {"prefix, letters in capitals", "\\\\.\\PIPE\\elsewhere", "elsewhere"},
      {"prefix, mixed case", "\\\\.\\PiPe\\x", "x"},
      {"prefix only", "\\\\.\\pipe\\", ""},
      {"shorter than the prefix", "\\\\.\\pip", "quillmere"},
      {"another server", "\\\\host\\pipe\\x", "quillmere"},
      {"slashes", "//./pipe/x", "quillmere"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_pipe_name(c.variable), c.pipe) << c.name;
}

}  // namespace
}  // namespace quillmere::configurator_kit
