// The frame reader and writer over a Unix socket pair (Linux only: Windows has no socket pairs,
// and Wine no Unix sockets; the named-pipe tests read and write frames there).
#include "quillmere/ipc/codec.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/ipc/connection.hpp"

namespace quillmere::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;
using codec::CodecError;

std::vector<std::uint8_t> prefixed(std::uint32_t length, std::string_view body) {
  std::vector<std::uint8_t> out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<std::uint8_t> framed(std::string_view body) {
  return prefixed(static_cast<std::uint32_t>(body.size()), body);
}

constexpr std::string_view ping = R"({"id":5,"request":{"type":"Ping"}})";

// A connected pair: the client end writes what a test sends, the service end is read.
struct Pipe {
  asio::io_context io;
  Socket client{io};
  Socket service{io};
  Pipe() { asio::local::connect_pair(client, service); }

  template <class T>
  void spawn(asio::awaitable<T> body, std::optional<T>& out) {
    asio::co_spawn(io, std::move(body), [&out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
  }
  void spawn(asio::awaitable<void> body) {
    asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // Sends the bytes in pieces of `step` bytes, letting the reader run between them, then
  // optionally closes the client end.
  void send(std::vector<std::uint8_t> bytes, std::size_t step, bool close_after) {
    spawn([](Socket& s, std::vector<std::uint8_t> b, std::size_t step,
             bool close) -> asio::awaitable<void> {
      for (std::size_t at = 0; at < b.size(); at += step) {
        const std::size_t n = std::min(step, b.size() - at);
        co_await asio::async_write(s, asio::buffer(b.data() + at, n), asio::use_awaitable);
        co_await asio::post(s.get_executor(), asio::use_awaitable);
      }
      if (close) s.close();
    }(client, std::move(bytes), step, close_after));
  }
  connection::FrameRead read() {
    std::optional<connection::FrameRead> out;
    spawn(connection::read_frame(service), out);
    io.run();
    io.restart();
    return std::move(*out);
  }
};

std::string outcome(const connection::FrameRead& r) {
  if (std::holds_alternative<connection::PeerGone>(r)) return "peer gone";
  if (const auto* e = std::get_if<CodecError>(&r)) return text(*e);
  return "frame " + std::to_string(std::get<RequestFrame>(r).id);
}

TEST(Frames, OverASocketPair) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t step;
    bool close;
    const char* outcome;
  };
  std::string at_limit(ping);
  at_limit.resize(codec::max_frame_len, ' ');  // white space may follow the value
  const Case cases[] = {
      {"one frame", framed(ping), 1 << 20, false, "frame 5"},
      {"a body split into single bytes", framed(ping), 1, false, "frame 5"},
      {"a body at the limit", framed(at_limit), 64 * 1024, false, "frame 5"},
      {"half a length prefix, then closed", {0x10, 0x00}, 1, true, "peer gone"},
      {"nothing, then closed", {}, 1, true, "peer gone"},
      {"half a body, then closed", prefixed(34, R"({"id":5,"req)"), 1 << 20, true, "peer gone"},
      {"an announced 4 MiB body never sent", prefixed(codec::max_frame_len, "{"), 1 << 20, true,
       "peer gone"},
      {"an empty body", prefixed(0, ""), 1, false,
       "json: EOF while parsing a value at line 1 column 0"},
      {"a body followed by CR LF", framed(std::string(ping) + "\r\n"), 1 << 20, false, "frame 5"},
      {"a body followed by a byte", framed(std::string(ping) + "x"), 1 << 20, false,
       "json: trailing characters at line 1 column 35"},
      {"an unknown request", framed(R"({"id":1,"request":{"type":"Pong"}})"), 1 << 20, false,
       "json: unknown variant `Pong`, expected one of `Ping`, `Subscribe`, `GetStatus`, "
       "`GetNodeConfig`, `SetListenAddress`, `SetLanDiscovery`, `SetCrashReporting`, "
       "`SetLayoutToggleOverride`, `GetMeshSettings`, `SetClipboardSharing`, `SetHopSettings`, "
       "`SetPortalChoice`, `SetFavourite`, `EditPalettes`, `SetPortalStyle`, "
       "`ResetPortalStyle`, `ReloadPortals`, `GetPortalProgram`, `GetTopology`, `SetTopology`, "
       "`ArrangeScreen`, `ResizeScreen`, `ResetScreenSize`, `ForgetScreen`, `MoveNode`, "
       "`SetCrossingPreview`, `StartMesh`, `StopMesh`, `ListMembers`, `RemoveMember`, "
       "`LeaveMesh`, `JoinMesh`, `CancelJoin`, `ListJoinRequests`, `ApproveJoin`, "
       "`RejectJoin`, `ListDiscoveredNodes`, `JoinDiscoveredNode`, `OpenJoinRequest`, "
       "`RemoveNode`, `RequestElevation`, `GrantElevation`, `GrantAuthorizedElevation`, "
       "`DropElevation`, `GetNetworkAccess`, `SetNetworkAccess` at line 1 column 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.send(c.bytes, c.step, c.close);
    EXPECT_EQ(outcome(pipe.read()), c.outcome);
  }
}

TEST(Frames, OnePastTheLimitReadsNothingOfTheBody) {
  Pipe pipe;
  auto bytes = prefixed(codec::max_frame_len + 1, "0123456789");
  pipe.send(bytes, 1 << 20, false);
  EXPECT_EQ(outcome(pipe.read()), "frame too large");
  // The body is still there, unread.
  char rest[10];
  asio::read(pipe.service, asio::buffer(rest));
  EXPECT_EQ(std::string_view(rest, 10), "0123456789");
}

TEST(Frames, FramesFollowEachOtherAndOtherFailuresAreIo) {
  Pipe pipe;
  auto bytes = framed(ping);
  auto second = framed(R"([6,["Ping",null]])");
  bytes.insert(bytes.end(), second.begin(), second.end());
  pipe.send(bytes, 3, false);
  EXPECT_EQ(outcome(pipe.read()), "frame 5");
  EXPECT_EQ(outcome(pipe.read()), "frame 6");
  pipe.service.close();
  const auto r = pipe.read();
  ASSERT_TRUE(std::holds_alternative<CodecError>(r));
  EXPECT_EQ(std::get<CodecError>(r).kind, CodecError::Kind::Io);
  EXPECT_FALSE(codec::is_disconnect(std::get<CodecError>(r)));
}

TEST(Frames, ErrorsAndDisconnects) {
  EXPECT_EQ(text(CodecError::frame_too_large()), "frame too large");
  const auto reset = CodecError::io_error(std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(text(reset), "io: " + std::make_error_code(std::errc::connection_reset).message());
  EXPECT_EQ(text(CodecError::json_error({"expected value", 1, 2})),
            "json: expected value at line 1 column 2");
  EXPECT_TRUE(codec::is_disconnect(reset));
  EXPECT_TRUE(codec::is_disconnect(CodecError::io_error(asio::error::eof)));
  EXPECT_TRUE(codec::is_disconnect(CodecError::io_error(asio::error::broken_pipe)));
  EXPECT_FALSE(codec::is_disconnect(CodecError::io_error(asio::error::operation_aborted)));
  EXPECT_FALSE(codec::is_disconnect(CodecError::io_error(asio::error::bad_descriptor)));
  EXPECT_FALSE(codec::is_disconnect(CodecError::frame_too_large()));
  EXPECT_FALSE(codec::is_disconnect(CodecError::json_error({"x", 1, 1})));
}

// A reply whose body is `size` bytes long.
NodeFrame reply_of_size(std::size_t size) {
  const std::string shell = R"({"id":1,"response":{"type":"ElevationNonce","data":""}})";
  return NodeFrame::reply(1, payload::ElevationNonce{std::string(size - shell.size(), 'n')});
}

TEST(Frames, Encoding) {
  auto ok = codec::encode_frame(NodeFrame::reply(7, payload::Ok{}));
  ASSERT_TRUE(ok);
  const std::string body = R"({"id":7,"response":{"type":"Ok"}})";
  EXPECT_EQ(*ok, framed(body));

  auto at_limit = codec::encode_frame(reply_of_size(codec::max_frame_len));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), codec::max_frame_len + 4);
  EXPECT_EQ(codec::encode_frame(reply_of_size(codec::max_frame_len + 1)).error(),
            CodecError::frame_too_large());
}

TEST(Frames, WriterWritesWholeFramesUntilAWriteFails) {
  Pipe pipe;
  auto [tx, rx] = base::async::bounded_channel<NodeFrame>(64);
  pipe.spawn(connection::run_writer(pipe.service, std::move(rx)));
  ASSERT_TRUE(tx.try_send(NodeFrame::reply(1, payload::Pong{})));
  ASSERT_TRUE(tx.try_send(NodeFrame::event(payload::Elevation{true})));
  // Too large for a frame: the reply is answered with an error, the event is dropped.
  ASSERT_TRUE(tx.try_send(reply_of_size(codec::max_frame_len + 1)));
  ConfiguratorStatus huge;
  huge.node_id.assign(codec::max_frame_len, 'n');
  ASSERT_TRUE(tx.try_send(NodeFrame::event(payload::Status{huge})));
  ASSERT_TRUE(tx.try_send(NodeFrame::reply(2, payload::Ok{})));
  pipe.io.poll();
  pipe.io.restart();

  std::vector<std::uint8_t> expected;
  for (
      std::string_view body :
      {R"({"id":1,"response":{"type":"Pong"}})",
       R"({"event":{"type":"Elevation","data":{"elevated":true}}})",
       R"({"id":1,"response":{"type":"Error","data":{"code":"other","detail":"The reply is too large for the pipe"}}})",
       R"({"id":2,"response":{"type":"Ok"}})"}) {
    const auto frame = framed(body);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  std::vector<std::uint8_t> got(expected.size());
  asio::read(pipe.client, asio::buffer(got));
  EXPECT_EQ(got, expected);
  pipe.client.non_blocking(true);
  std::uint8_t more = 0;
  std::error_code ec;
  pipe.client.read_some(asio::buffer(&more, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);

  // A write that fails ends the writer; later sends fail.
  pipe.client.close();
  ASSERT_TRUE(tx.try_send(NodeFrame::reply(3, payload::Ok{})));
  pipe.io.run();
  EXPECT_EQ(tx.try_send(NodeFrame::reply(4, payload::Ok{})).error(),
            base::async::AsyncError::Closed);
}

TEST(Frames, WriterEndsWhenTheChannelIsClosedAndDrained) {
  Pipe pipe;
  std::optional<base::async::BoundedSender<NodeFrame>> tx;
  {
    auto [sender, rx] = base::async::bounded_channel<NodeFrame>(64);
    tx.emplace(std::move(sender));
    pipe.spawn(connection::run_writer(pipe.service, std::move(rx)));
  }
  ASSERT_TRUE(tx->try_send(NodeFrame::reply(1, payload::Ok{})));
  tx.reset();
  pipe.io.run();
  std::vector<std::uint8_t> got(4 + 33);
  asio::read(pipe.client, asio::buffer(got));
  EXPECT_EQ(got, framed(R"({"id":1,"response":{"type":"Ok"}})"));
}

}  // namespace
}  // namespace quillmere::ipc
