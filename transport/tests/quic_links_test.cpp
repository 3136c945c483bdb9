// The QUIC endpoint in virtual time: closing, stopped and reset streams, flow control, dial
// time-outs and idle links.

#include <gtest/gtest.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <quillmere/base/log.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <quillmere/transport/testing/quic_initial.hpp>
#include <random>

#include "endpoint/engine.hpp"
#include "endpoint/quic_adapter.hpp"
#include "quic_fixtures.hpp"

namespace quillmere::transport {
namespace {

using namespace quic_test;
using transport::CloseInfo;
using transport::CloseOrigin;
using transport::Connection;
using transport::Endpoint;
using transport::TransportError;
using Kind = transport::TransportError::Kind;
using Chain = std::vector<std::vector<std::uint8_t>>;

TEST_F(QuicVirtual, CloseCodeAndReasonReachThePeer) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  run([&]() -> asio::awaitable<int> {
    auto [out, in] = co_await dial(*a, *b);
    auto bi = co_await in->open_bi();
    std::vector<std::uint8_t> last{7};
    auto r9 = co_await bi->send->write_all(last);
    EXPECT_TRUE(r9) << (r9 ? std::string() : r9.error().text());
    in->close(1, "This Node dialed itself");
    auto info = co_await out->closed();
    EXPECT_EQ(info.origin, CloseOrigin::Peer);
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "This Node dialed itself");
    EXPECT_EQ(in->close_reason()->origin, CloseOrigin::Local);
    // Data written before the close still arrives; then reads fail with the close's text.
    auto peer = co_await out->accept_bi();
    EXPECT_TRUE(peer);
    if (peer) {
      std::vector<std::uint8_t> got(1);
      auto r10 = co_await peer->recv->read_exact(got);
      EXPECT_TRUE(r10) << (r10 ? std::string() : r10.error().text());
      auto more = co_await peer->recv->read_exact(got);
      EXPECT_FALSE(more);
      if (!more) {
        EXPECT_EQ(more.error().kind(), Kind::Read);
        EXPECT_EQ(more.error().text(), "read: closed by peer: This Node dialed itself (code 1)");
      }
    }
    auto open = co_await out->open_uni();
    EXPECT_FALSE(open);
    if (!open) {
      EXPECT_EQ(open.error().kind(), Kind::Transport);
    }
    co_return 0;
  }());
}

TEST_F(QuicVirtual, StoppedAndResetStreamsFailTheOtherSide) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  run([&]() -> asio::awaitable<int> {
    auto [out, in] = co_await dial(*a, *b);
    std::vector<std::uint8_t> chunk(1000, 1);

    // The reader stops: the writer's next writes fail with the reader's code.
    auto bi = co_await out->open_bi();
    auto w0 = co_await bi->send->write_all(chunk);
    EXPECT_TRUE(w0);
    auto peer = co_await in->accept_bi();
    EXPECT_TRUE(peer);
    if (!peer) co_return 0;
    peer->recv->stop(7);
    std::optional<TransportError> write_failure;
    for (int i = 0; i < 400 && !write_failure; ++i) {
      auto w = co_await bi->send->write_all(chunk);
      if (!w) write_failure = w.error();
      co_await sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(write_failure);
    if (write_failure) {
      // ngtcp2 tells the code only once the stream has closed on both sides.
      EXPECT_TRUE(write_failure->text().starts_with("write: stream stopped by peer"))
          << write_failure->text();
    }

    // The writer resets: the reader fails with the writer's code.
    auto uni = co_await out->open_uni();
    EXPECT_TRUE(uni);
    if (!uni) co_return 0;
    auto w1 = co_await (*uni)->write_all(chunk);
    EXPECT_TRUE(w1);
    (*uni)->reset(9);
    auto rx = co_await in->accept_uni();
    EXPECT_TRUE(rx);
    if (!rx) co_return 0;
    auto all = co_await (*rx)->read_to_end(1 << 20);
    EXPECT_FALSE(all);
    if (!all) {
      EXPECT_EQ(all.error().text(), "stream: stream reset by peer (code 9)");
    }
    co_return 0;
  }());
}

// A peer that accepts a stream and then reads nothing: the writer is held to the peer's stream
// window instead of buffering without bound, its waiting write ends when the caller's timer
// cancels it, and once the peer reads, the writer goes on and every byte arrives in order.
TEST_F(QuicVirtual, WriterWaitsWhileThePeerDoesNotReadAndResumesWhenItDoes) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  run([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto [out, in] = co_await dial(*a, *b);
    constexpr std::size_t kTotal = 4 * 1024 * 1024;
    std::vector<std::uint8_t> data(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    const std::span<const std::uint8_t> all(data);

    auto bi = co_await out->open_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return 0;
    auto first = all.first(1000);
    auto w0 = co_await bi->send->write_all(first);
    EXPECT_TRUE(w0);
    auto peer = co_await in->accept_bi();
    EXPECT_TRUE(peer);
    if (!peer) co_return 0;

    std::size_t written = first.size();
    bool blocked = false;
    for (int i = 0; i < 400 && !blocked && written < kTotal; ++i) {
      auto piece = all.subspan(written, std::min<std::size_t>(64 * 1024, kTotal - written));
      auto writing = bi->send->write(piece);
      auto waiting = sleep_for(std::chrono::milliseconds(300));
      auto race = std::move(writing) || std::move(waiting);
      auto r = co_await std::move(race);
      if (r.index() == 1) {
        blocked = true;
        break;
      }
      auto& took = std::get<0>(r);
      EXPECT_TRUE(took) << (took ? std::string() : took.error().text());
      if (!took) co_return 0;
      written += *took;
    }
    EXPECT_TRUE(blocked) << written << " bytes taken without blocking";
    EXPECT_LE(written, quic::kStreamWindow);
    EXPECT_GE(written, quic::kStreamWindow / 2);

    // The peer starts reading; the writer resumes from the first byte its cancelled write
    // did not take.
    auto rest = all.subspan(written);
    auto sending = [&]() -> asio::awaitable<bool> {
      auto w = co_await bi->send->write_all(rest);
      EXPECT_TRUE(w) << (w ? std::string() : w.error().text());
      auto f = co_await bi->send->finish();
      EXPECT_TRUE(f);
      co_return w.has_value() && f.has_value();
    };
    auto receiving = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      auto got = co_await peer->recv->read_to_end(2 * kTotal);
      EXPECT_TRUE(got) << (got ? std::string() : got.error().text());
      co_return got ? std::move(*got) : std::vector<std::uint8_t>{};
    };
    auto s = sending();
    auto r = receiving();
    auto both = std::move(s) && std::move(r);
    auto [sent, got] = co_await std::move(both);
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == data);
    co_return 0;
  }());
}

TEST_F(QuicVirtual, DialingNothingTimesOutAfterTheIdleTimeOut) {
  auto a = bind(id_a);
  // A bound UDP socket that never answers.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = silent.local_endpoint().port();
  run([&]() -> asio::awaitable<int> {
    auto start = base::clock::Clock::now();
    auto r = co_await endpoint::connect(*a, loopback(port));
    auto took = base::clock::Clock::now() - start;
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text(), "transport: timed out");
    }
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(8));
    co_return 0;
  }());
}

TEST_F(QuicVirtual, CallersBoundDialsWithTheirOwnTimer) {
  auto a = bind(id_a);
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = silent.local_endpoint().port();
  run([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto start = base::clock::Clock::now();
    auto connecting = endpoint::connect(*a, loopback(port));
    auto waiting = sleep_for(std::chrono::milliseconds(200));
    auto race = std::move(connecting) || std::move(waiting);
    auto r = co_await std::move(race);
    EXPECT_EQ(r.index(), 1u);
    EXPECT_LT(base::clock::Clock::now() - start, std::chrono::milliseconds(1900));
    co_return 0;
  }());
  // The abandoned dial leaves nothing behind.
  run(
      [&]() -> asio::awaitable<int> {
        co_await a->wait_idle();
        co_return 0;
      }(),
      std::chrono::seconds(5));
}

TEST_F(QuicVirtual, ClosedEndpointAcceptsNothingAndRefusesDials) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  run([&]() -> asio::awaitable<int> {
    auto [out, in] = co_await dial(*a, *b);
    b->close(0, "Node stopping");
    auto next = co_await b->accept();
    EXPECT_FALSE(next);
    auto info = co_await out->closed();
    EXPECT_EQ(info.origin, CloseOrigin::Peer);
    EXPECT_EQ(info.reason, "Node stopping");
    auto r = co_await endpoint::connect(*b, a->local_address());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), Kind::Connect);
    }
    co_await b->wait_idle();
    co_return 0;
  }());
}

// Keep-alives hold an idle connection open well past the idle time-out.
TEST_F(QuicVirtual, IdleLinkStaysUp) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  run([&]() -> asio::awaitable<int> {
    auto [out, in] = co_await dial(*a, *b);
    co_await sleep_for(std::chrono::milliseconds(5500));
    EXPECT_FALSE(out->close_reason());
    EXPECT_FALSE(in->close_reason());
    auto carrying = carry(*out, *in, std::vector<std::uint8_t>{9});
    auto carried = co_await std::move(carrying);
    EXPECT_TRUE(carried);
    co_return 0;
  }());
}

// A peer that vanishes without a word (its process killed, its loop gone) is noticed after the
// idle time-out: 2 s after the last packet it answered.
TEST_F(QuicVirtual, VanishedPeerIsNoticedAfterTheIdleTimeOut) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  run([&]() -> asio::awaitable<int> {
    auto [out, in] = co_await dial(*a, *b);
    auto carrying = carry(*out, *in, std::vector<std::uint8_t>{1, 2, 3});
    auto carried = co_await std::move(carrying);
    EXPECT_TRUE(carried);
    quic::engine_of(*b)->abandon();
    const auto vanished_at = base::clock::Clock::now();
    auto info = co_await out->closed();
    const auto noticed_after = base::clock::Clock::now() - vanished_at;
    EXPECT_EQ(info.origin, CloseOrigin::TimedOut);
    EXPECT_GE(noticed_after, std::chrono::milliseconds(1500));
    EXPECT_LE(noticed_after, std::chrono::milliseconds(2100));
    co_return 0;
  }());
}

}  // namespace
}  // namespace quillmere::transport
