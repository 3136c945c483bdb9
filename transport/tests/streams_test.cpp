// Frames on the streams: length prefixes, reading and writing whole frames and Copy frames.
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

class StreamsTest : public testing::StreamsFixture {};

TEST(TransportError, FixedPrefixes) {
  const std::pair<TransportError, const char*> cases[] = {
      {TransportError::transport("timed out"), "transport: timed out"},
      {TransportError::connect("invalid remote address"), "connect: invalid remote address"},
      {TransportError::write("stream stopped by peer (code 0)"),
       "write: stream stopped by peer (code 0)"},
      {TransportError::read("stream reset by peer (code 0)"),
       "read: stream reset by peer (code 0)"},
      {TransportError::read_to_end("stream too long"), "stream: stream too long"},
      {TransportError::endpoint("Address already in use"), "endpoint: Address already in use"},
      {TransportError::tls("identity file: missing field `cert_der`"),
       "tls: identity file: missing field `cert_der`"},
      {TransportError::protocol(protocol::frame::FrameError::unsupported_version(20)),
       "protocol: unsupported protocol version 20"},
      {TransportError::other("unexpected EOF on stream"), "unexpected EOF on stream"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text) << kind_name(error.kind());
}

TEST(LengthPrefix, BigEndianAndTheFrameLimit) {
  EXPECT_EQ(*length_prefixed(Bytes{9, 8}), (Bytes{0, 0, 0, 2, 9, 8}));
  EXPECT_EQ(length_prefixed(Bytes(protocol::frame::MAX_FRAME_BYTES))->size(),
            protocol::frame::MAX_FRAME_BYTES + 4);
  auto over = length_prefixed(Bytes(protocol::frame::MAX_FRAME_BYTES + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "encode failed: frame too large");
}

TEST_P(StreamsTest, EachSideSeesThePeersFingerprint) {
  EXPECT_EQ(endpoint::peer_fingerprint(*dialer_),
            endpoint::Fingerprint::of_certificate(id_b_.cert_der));
  EXPECT_EQ(endpoint::peer_fingerprint(*acceptor_),
            endpoint::Fingerprint::of_certificate(id_a_.cert_der));
}

TEST_P(StreamsTest, ReadFrameOutcomes) {
  const Bytes big(protocol::frame::MAX_FRAME_BYTES, 0xAB);
  struct Case {
    const char* name;
    Bytes raw;
    std::optional<std::size_t> frame_size;  // nothing: a failure
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"zero length reads no further bytes", prefix(0), 0, ""},
      {"largest frame", concat({prefix(protocol::frame::MAX_FRAME_BYTES), big}),
       protocol::frame::MAX_FRAME_BYTES, ""},
      {"one byte over", concat({prefix(protocol::frame::MAX_FRAME_BYTES + 1), big}), std::nullopt,
       "protocol: decode failed: frame too large"},
      {"largest prefix", Bytes{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt,
       "protocol: decode failed: frame too large"},
      {"end inside the prefix", Bytes{0, 0}, std::nullopt, "unexpected EOF on stream"},
      {"end inside the frame", concat({prefix(10), Bytes(3)}), std::nullopt,
       "unexpected EOF on stream"},
      {"end between frames", Bytes{}, std::nullopt, "unexpected EOF on stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recv = deliver(c.raw);
    auto got = run(read_frame(*recv));
    if (c.frame_size) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->size(), *c.frame_size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.failure);
    }
  }
}

TEST_P(StreamsTest, AnOversizedLengthIsRefusedBeforeReadingTheFrame) {
  auto recv = deliver(concat({prefix(protocol::frame::MAX_FRAME_BYTES + 1), Bytes{7, 7, 7}}));
  auto got = run(read_frame(*recv));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TransportError::Kind::Protocol);
  EXPECT_EQ(got.error().frame_error(), protocol::frame::FrameError::decode("frame too large"));
  // The three bytes behind the prefix are still in the stream.
  EXPECT_EQ(*run(recv->read_to_end(100)), (Bytes{7, 7, 7}));
}

TEST_P(StreamsTest, FramesFollowEachOtherAndAFailedWriteLeavesNothingBehind) {
  auto got = run([&]() -> asio::awaitable<std::vector<Bytes>> {
    const Bytes first{1, 2, 3}, oversized(protocol::frame::MAX_FRAME_BYTES + 1), empty, last{4};
    auto stream = co_await dialer_->open_bi();
    auto written = co_await write_frame(*stream->send, first);
    EXPECT_TRUE(written.has_value());
    auto too_big = co_await write_frame(*stream->send, oversized);
    EXPECT_EQ(too_big.error().text(), "protocol: encode failed: frame too large");
    written = co_await write_frame(*stream->send, empty);
    EXPECT_TRUE(written.has_value());
    written = co_await write_frame(*stream->send, last);
    EXPECT_TRUE(written.has_value());
    written = co_await stream->send->finish();
    EXPECT_TRUE(written.has_value());
    auto accepted = co_await acceptor_->accept_bi();
    std::vector<Bytes> frames;
    for (;;) {
      auto frame = co_await read_frame(*accepted->recv);
      if (!frame) {
        EXPECT_EQ(frame.error().text(), "unexpected EOF on stream");
        break;
      }
      frames.push_back(*frame);
    }
    co_return frames;
  }());
  EXPECT_EQ(got, (std::vector<Bytes>{{1, 2, 3}, {}, {4}}));
}

TEST_P(StreamsTest, EchoedFramesKeepTheirBytesWhileTheSendersBuffersAreReused) {
  // Each frame is written only once the previous one came back, so the bytes the peer
  // acknowledged make room for the next write; sizes cross the sender's chunk sizes both ways.
  const std::vector<std::size_t> sizes = {1, 60, 16 * 1024, 70'000, 3, 16 * 1024 + 1, 200'000, 60};
  // Named, so that its captures outlive the coroutine that runs after this statement.
  auto echo = [&]() -> asio::awaitable<bool> {
    auto accepted = co_await acceptor_->accept_bi();
    if (!accepted) co_return false;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto frame = co_await read_frame(*accepted->recv);
      if (!frame) co_return false;
      auto echoed = co_await write_frame(*accepted->send, *frame);
      if (!echoed) co_return false;
    }
    // Finished, not dropped: a dropped stream is reset, and its last frame with it.
    auto finished = co_await accepted->send->finish();
    co_return finished.has_value();
  };
  auto echoer = start(echo());
  auto got = run([&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> same;
    auto stream = co_await dialer_->open_bi();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes frame(sizes[i]);
      for (std::size_t j = 0; j < frame.size(); ++j)
        frame[j] = static_cast<std::uint8_t>(j * 7 + i * 31);
      auto written = co_await write_frame(*stream->send, frame);
      auto back = co_await read_frame(*stream->recv);
      same.push_back(written && back && *back == frame);
    }
    co_return same;
  }());
  run(finished(echoer));
  EXPECT_TRUE(**echoer);
  EXPECT_EQ(got, std::vector<bool>(sizes.size(), true));
}

TEST_P(StreamsTest, ReadFailuresKeepTheirKind) {
  auto got = run([&]() -> asio::awaitable<Result<Bytes>> {
    const Bytes header = prefix(8);
    auto stream = co_await dialer_->open_bi();
    (void)co_await stream->send->write_all(header);
    stream->send->reset(3);
    auto accepted = co_await acceptor_->accept_bi();
    co_return co_await read_frame(*accepted->recv);
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TransportError::Kind::Read);
  EXPECT_EQ(got.error().text(), "read: stream reset by peer (code 3)");
}

TEST_P(StreamsTest, AWriteFailureOfTheStreamIsAWriteError) {
  auto got = run([&]() -> asio::awaitable<Result<void>> {
    const PeerMessage hello{protocol::messages::Hello{"node-a"}};
    auto link = co_await dialer_->open_bi();
    auto written = co_await write_message(*link->send, hello);
    EXPECT_TRUE(written.has_value());
    auto accepted = co_await acceptor_->accept_bi();
    accepted->recv->stop(5);
    // The peer's stop travels back over the network: keep writing until it has arrived.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (int i = 0; i < 400 && written; ++i) {
      written = co_await write_message(*link->send, hello);
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return written;
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TransportError::Kind::Write);
  EXPECT_TRUE(got.error().text().starts_with("write: stream stopped by peer"))
      << got.error().text();
}

TEST_P(StreamsTest, CopyFramesTravelAloneOnTheirOwnStreamWithinTheirLimit) {
  // The largest Copy frame arrives whole; one byte more is not sent at all.
  Bytes largest(protocol::frame::MAX_COPY_FRAME_BYTES);
  for (std::size_t i = 0; i < largest.size(); i += 4096)
    largest[i] = static_cast<std::uint8_t>(i >> 12);
  auto sent = start(send_copy_frame(*dialer_, largest));
  auto got = run(receive_copy_frame());
  run(finished(sent));
  ASSERT_TRUE(sent->has_value()) << (*sent)->error().text();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(*got == largest);

  largest.push_back(0);
  auto refused = run(send_copy_frame(*dialer_, largest));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "protocol: encode failed: Copy too large");

  // A sender that ignores the limit is cut off by the reader.
  // The coroutine outlives this statement, so its lambda must too.
  auto write_too_much = [&]() -> asio::awaitable<Result<void>> {
    auto stream = co_await dialer_->open_uni();
    auto written = co_await (*stream)->write_all(largest);
    if (!written) co_return written;
    co_return co_await (*stream)->finish();
  };
  auto ignoring = start(write_too_much());
  auto too_long = run(receive_copy_frame());
  run(finished(ignoring));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "stream: stream too long");
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamsTest, ::testing::Values("memory", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillmere::transport::streams
