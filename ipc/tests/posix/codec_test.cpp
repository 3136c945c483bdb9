// The frame reader over a Unix socket pair, and the frames' encoding (Linux only: Windows has no
// socket pairs, and Wine no Unix sockets; the named-pipe tests read and write frames there).
#include "quillmere/ipc/codec.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <optional>
#include <string>
#include <vector>

#include "posix/socket_pair.hpp"

namespace quillmere::ipc {
namespace {

using codec::CodecError;
using frames_testing::framed;
using frames_testing::ping;
using frames_testing::Pipe;
using frames_testing::prefixed;
using frames_testing::reply_of_size;

// Runs the frame reader on the service end until it ends.
connection::FrameRead read(Pipe& pipe) {
  std::optional<connection::FrameRead> out;
  pipe.spawn(connection::read_frame(pipe.service), out);
  pipe.io.run();
  pipe.io.restart();
  return std::move(*out);
}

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
    EXPECT_EQ(outcome(read(pipe)), c.outcome);
  }
}

TEST(Frames, OnePastTheLimitReadsNothingOfTheBody) {
  Pipe pipe;
  auto bytes = prefixed(codec::max_frame_len + 1, "0123456789");
  pipe.send(bytes, 1 << 20, false);
  EXPECT_EQ(outcome(read(pipe)), "frame too large");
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
  EXPECT_EQ(outcome(read(pipe)), "frame 5");
  EXPECT_EQ(outcome(read(pipe)), "frame 6");
  pipe.service.close();
  const auto r = read(pipe);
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

}  // namespace
}  // namespace quillmere::ipc
