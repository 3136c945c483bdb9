// The frame writer over a Unix socket pair (Linux only, as the reader's tests).
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "posix/socket_pair.hpp"

namespace quillmere::ipc {
namespace {

using frames_testing::framed;
using frames_testing::Pipe;
using frames_testing::reply_of_size;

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
