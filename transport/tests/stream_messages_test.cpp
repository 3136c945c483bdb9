// Peer messages on the streams: both ways, frame errors, oversized messages, batches and Copies.
#include <gtest/gtest.h>

#include "streams_fixture.hpp"

namespace quillmere::transport::streams {
namespace {

using protocol::messages::PeerMessage;
using testing::Bytes;
using testing::concat;
using testing::png_copy;
using testing::prefix;
using transport::BiStream;
using transport::Connection;
using transport::TransportError;

class StreamMessagesTest : public testing::StreamsFixture {};

TEST_P(StreamMessagesTest, MessagesBothWaysUntilThePeerFinishes) {
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    const PeerMessage hello{protocol::messages::Hello{"node-a"}},
        answer{protocol::messages::Hello{"node-b"}};
    const PeerMessage registers{protocol::messages::Registers{{}, true}};
    auto link = co_await dialer_->open_bi();
    auto written = co_await write_message(*link->send, hello);
    EXPECT_TRUE(written.has_value());
    written = co_await write_message(*link->send, registers);
    EXPECT_TRUE(written.has_value());
    written = co_await link->send->finish();
    EXPECT_TRUE(written.has_value());
    auto accepted = co_await acceptor_->accept_bi();
    written = co_await write_message(*accepted->send, answer);
    EXPECT_TRUE(written.has_value());

    std::vector<std::string> seen;
    for (;;) {
      auto message = co_await read_message(*accepted->recv);
      if (!message) {
        seen.push_back(message.error().text());
        break;
      }
      seen.emplace_back(message->kind_name());
    }
    auto reply = co_await read_message(*link->recv);
    EXPECT_EQ(*reply, answer);
    co_return seen;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"Hello", "Registers", "unexpected EOF on stream"}));
}

TEST_P(StreamMessagesTest, FrameErrorsReachTheReaderAsProtocolFailures) {
  struct Case {
    const char* name;
    Bytes raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"zero length", prefix(0), "protocol: frame too short"},
      {"other magic", concat({prefix(6), Bytes{'Q', 'L', 'M', 'Q', 21, 0}}),
       "protocol: invalid magic"},
      {"version 20", concat({prefix(9), Bytes{'Q', 'L', 'M', 'R', 20, 0, 1, 'a', 20}}),
       "protocol: unsupported protocol version 20"},
      {"header only", concat({prefix(5), Bytes{'Q', 'L', 'M', 'R', 21}}),
       "protocol: decode failed: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recv = deliver(c.raw);
    auto got = run(read_message(*recv));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(got.error().kind(), TransportError::Kind::Protocol);
  }
  auto recv = deliver(concat({prefix(9), Bytes{'Q', 'L', 'M', 'R', 20, 0, 1, 'a', 20}}));
  EXPECT_EQ(run(read_message(*recv)).error().frame_error(),
            protocol::frame::FrameError::unsupported_version(20));
}

TEST_P(StreamMessagesTest, AnOversizedMessageIsNotWrittenAndTheStreamGoesOn) {
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    const PeerMessage big{png_copy(protocol::frame::MAX_FRAME_BYTES)},
        hello{protocol::messages::Hello{"a"}};
    auto link = co_await dialer_->open_bi();
    std::vector<std::string> out;
    auto written = co_await write_message(*link->send, big);
    out.push_back(written ? "written" : written.error().text());
    written = co_await write_message(*link->send, hello);
    EXPECT_TRUE(written.has_value());
    auto accepted = co_await acceptor_->accept_bi();
    auto read = co_await read_message(*accepted->recv);
    out.emplace_back(read ? read->kind_name() : read.error().text());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"protocol: encode failed: frame too large", "Hello"}));
}

TEST_P(StreamMessagesTest, ABatchCarriesItsMessagesInOrderAndRefusesAnOversizedOne) {
  const PeerMessage hello{protocol::messages::Hello{"a"}},
      big{png_copy(protocol::frame::MAX_FRAME_BYTES)}, bravo{protocol::messages::Hello{"b"}};
  MessageBatch batch;
  ASSERT_TRUE(batch.add(hello));
  const std::size_t before = batch.size();
  auto refused = batch.add(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), protocol::frame::FrameError::encode("frame too large"));
  EXPECT_EQ(batch.size(), before);
  ASSERT_TRUE(batch.add(bravo));
  // The same bytes as each message's own length-prefixed frame, one after the other.
  EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()),
            concat({*length_prefixed(*protocol::frame::encode(hello)),
                    *length_prefixed(*protocol::frame::encode(bravo))}));

  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto link = co_await dialer_->open_bi();
    auto written = co_await write_batch(*link->send, batch);
    EXPECT_TRUE(written.has_value());
    auto accepted = co_await acceptor_->accept_bi();
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto read = co_await read_message(*accepted->recv);
      out.emplace_back(read ? read->get_if<protocol::messages::Hello>()->node_id
                            : read.error().text());
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST_P(StreamMessagesTest, CopiesOnTheirOwnStream) {
  // 32 MiB of PNG, the largest Copy the relay sends, arrives whole.
  const PeerMessage big{png_copy(std::size_t{32} << 20)};
  auto sent = start(send_copy(*dialer_, big));
  auto got = run(receive_copy());
  run(finished(sent));
  ASSERT_TRUE(sent->has_value()) << (*sent)->error().text();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(PeerMessage{*got} == big);

  const PeerMessage oversized{png_copy(protocol::frame::MAX_COPY_FRAME_BYTES)};
  auto refused = run(send_copy(*dialer_, oversized));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "protocol: encode failed: Copy too large");

  const PeerMessage hello{protocol::messages::Hello{"a"}};
  auto wrong = run([&]() -> asio::awaitable<Result<protocol::messages::Copy>> {
    auto sent = co_await send_copy(*dialer_, hello);
    EXPECT_TRUE(sent.has_value());
    co_return co_await receive_copy();
  }());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "expected a Copy on the clipboard stream");
  EXPECT_EQ(wrong.error().kind(), TransportError::Kind::Other);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamMessagesTest, ::testing::Values("memory", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillmere::transport::streams
