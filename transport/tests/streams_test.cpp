#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <quillmere/protocol/messages.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <quillmere/transport/streams.hpp>
#include <quillmere/transport/testing/memory_transport.hpp>

#include "memory_support.hpp"

namespace quillmere::transport::streams {
namespace {

using transport::BiStream;
using transport::Connection;
using transport::TransportError;
using Bytes = std::vector<std::uint8_t>;
using protocol::messages::PeerMessage;

Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two Nodes with one connection that the tests write on, over the in-memory transport and over
// QUIC on loopback: the framing must behave the same on both.
class StreamsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto loopback = base::SocketAddr::v4({127, 0, 0, 1}, 0);
    if (GetParam() == "memory") {
      id_a_ = {Bytes{1}, {}};
      id_b_ = {Bytes{2}, {}};
      a_ = *network_.bind(id_a_, loopback);
      b_ = *network_.bind(id_b_, loopback);
    } else {
      id_a_ = *endpoint::create_identity();
      id_b_ = *endpoint::create_identity();
      auto a = endpoint::bind(io_.get_executor(), id_a_, loopback);
      auto b = endpoint::bind(io_.get_executor(), id_b_, loopback);
      ASSERT_TRUE(a && b);
      a_ = a->endpoint;
      b_ = b->endpoint;
    }
    run([&]() -> asio::awaitable<void> {
      auto dialed = co_await a_->connect(b_->local_address());
      auto accepted = co_await b_->accept();
      if (!dialed || !accepted) throw std::runtime_error("no connection");
      dialer_ = *dialed;
      acceptor_ = *accepted;
    }());
  }

  void TearDown() override {
    if (a_) a_->close(0, "test over");
    if (b_) b_->close(0, "test over");
    dialer_.reset();
    acceptor_.reset();
    kept_.clear();
    if (a_) run(a_->wait_idle());
    if (b_) run(b_->wait_idle());
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return transport::testing::run_on(io_, std::move(work), std::chrono::seconds(30));
  }

  // Writes `raw` on a new stream (finished when `finish`), and gives the peer's receiving half.
  std::unique_ptr<transport::RecvStream> deliver(const Bytes& raw, bool finish = true) {
    return run([&]() -> asio::awaitable<std::unique_ptr<transport::RecvStream>> {
      auto stream = co_await dialer_->open_bi();
      if (!raw.empty()) {
        auto written = co_await stream->send->write_all(raw);
        EXPECT_TRUE(written.has_value()) << written.error().text();
      }
      if (finish) {
        auto finished = co_await stream->send->finish();
        EXPECT_TRUE(finished.has_value()) << finished.error().text();
      }
      if (!finish && raw.empty()) co_return nullptr;
      auto accepted = co_await acceptor_->accept_bi();
      kept_.push_back(std::move(stream->send));
      if (!accepted) {
        ADD_FAILURE() << accepted.error().text();
        co_return nullptr;
      }
      co_return std::move(accepted->recv);
    }());
  }

  // Starts `work` beside the test's own coroutine; the slot is filled when it finishes.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> work) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(work), [slot](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      *slot = std::move(value);
    });
    return slot;
  }
  template <class T>
  asio::awaitable<void> finished(std::shared_ptr<std::optional<T>> slot) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!*slot) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // The receiving side of a Copy stream. Over QUIC a Copy is far larger than a stream's window,
  // so the sender runs beside it (start).
  asio::awaitable<Result<Bytes>> receive_copy_frame() {
    auto stream = co_await acceptor_->accept_uni();
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return co_await read_copy_frame(**stream);
  }
  asio::awaitable<Result<protocol::messages::Copy>> receive_copy() {
    auto stream = co_await acceptor_->accept_uni();
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return co_await read_copy(**stream);
  }

  asio::io_context io_;
  transport::testing::MemoryNetwork network_;
  transport::NodeIdentity id_a_, id_b_;
  std::shared_ptr<transport::Endpoint> a_, b_;
  std::shared_ptr<Connection> dialer_, acceptor_;
  std::vector<std::unique_ptr<transport::SendStream>> kept_;
};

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

protocol::messages::Copy png_copy(std::size_t size) {
  Bytes png(size);
  for (std::size_t i = 0; i < size; i += 999) png[i] = static_cast<std::uint8_t>(i);
  protocol::messages::Copy copy;
  copy.copy.representations.push_back(domain::ClipboardPng{std::move(png)});
  copy.sequence = 7;
  copy.owner = "node-a";
  return copy;
}

TEST_P(StreamsTest, MessagesBothWaysUntilThePeerFinishes) {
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

TEST_P(StreamsTest, FrameErrorsReachTheReaderAsProtocolFailures) {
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

TEST_P(StreamsTest, AnOversizedMessageIsNotWrittenAndTheStreamGoesOn) {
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

TEST_P(StreamsTest, ABatchCarriesItsMessagesInOrderAndRefusesAnOversizedOne) {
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

TEST_P(StreamsTest, CopiesOnTheirOwnStream) {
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

INSTANTIATE_TEST_SUITE_P(Transports, StreamsTest, ::testing::Values("memory", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillmere::transport::streams
