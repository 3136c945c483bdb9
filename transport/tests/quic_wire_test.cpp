// The QUIC endpoint's packets in virtual time: version negotiation, the client hello's transport
// parameters, the closing period and stateless reset, datagrams per round trip, the endpoint's
// shared timer and batched socket calls, a read cut short (on a real socket), and the order of
// wake-ups.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <quillmere/base/log.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <quillmere/transport/testing/quic_initial.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// A version this endpoint does not speak is answered with a Version Negotiation packet (only for
// a datagram of a client's first size), and a dial answered that way fails at once. That holds
// for versions ngtcp2 itself knows (drafts, the provisional version 2) as for any other.
TEST_F(QuicVirtual, VersionNegotiationBothWays) {
  auto b = bind(id_b);
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"),
                                       b->local_address().port());
  const std::vector<std::uint8_t> dcid{1, 2, 3, 4, 5, 6, 7, 8}, scid{9, 10, 11, 12};
  std::uint32_t version = 0;
  auto long_header = [&](std::size_t size) {
    std::vector<std::uint8_t> d{0xc3};
    for (int shift = 24; shift >= 0; shift -= 8)
      d.push_back(static_cast<std::uint8_t>(version >> shift));
    d.push_back(static_cast<std::uint8_t>(dcid.size()));
    d.insert(d.end(), dcid.begin(), dcid.end());
    d.push_back(static_cast<std::uint8_t>(scid.size()));
    d.insert(d.end(), scid.begin(), scid.end());
    d.resize(size, 0);
    return d;
  };
  // A reserved version, QUIC draft 29, the provisional version 2.
  for (std::uint32_t v : {0x1a2a3a4au, 0xff00001du, 0x709a50c4u}) {
    version = v;
    SCOPED_TRACE(version);
    run([&]() -> asio::awaitable<int> {
      using namespace asio::experimental::awaitable_operators;
      std::vector<std::uint8_t> reply(2048);
      for (std::size_t size : {1199u, 1200u}) {
        raw.send_to(asio::buffer(long_header(size)), target);
        asio::ip::udp::endpoint from;
        auto receiving = raw.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
        auto waiting = sleep_for(std::chrono::milliseconds(100));
        auto race = std::move(receiving) || std::move(waiting);
        auto got = co_await std::move(race);
        if (size < 1200) {
          EXPECT_EQ(got.index(), 1u) << "a short datagram is not answered";
          continue;
        }
        EXPECT_EQ(got.index(), 0u);
        if (got.index() != 0) co_return 0;
        reply.resize(std::get<0>(got));
        // Long header, version 0, the connection ids swapped, then the versions offered.
        EXPECT_GE(reply.size(), 7u + scid.size() + dcid.size() + 4u);
        if (reply.size() < 7u + scid.size() + dcid.size() + 4u) co_return 0;
        EXPECT_TRUE(reply[0] & 0x80);
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 1, reply.begin() + 5),
                  (std::vector<std::uint8_t>{0, 0, 0, 0}));
        std::size_t at = 5;
        EXPECT_EQ(reply[at], scid.size());
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + at + 1, reply.begin() + at + 1 + 4),
                  scid);
        at += 1 + scid.size();
        EXPECT_EQ(reply[at], dcid.size());
        at += 1 + dcid.size();
        std::vector<std::uint8_t> versions(reply.begin() + at, reply.end());
        EXPECT_EQ(versions, (std::vector<std::uint8_t>{0, 0, 0, 1}));
      }
      co_return 0;
    }());
  }

  // The other way: a dial whose first packet is answered with other versions only.
  auto a = bind(id_a);
  run([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto answering = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> initial(2048);
      asio::ip::udp::endpoint from;
      auto receiving = raw.async_receive_from(asio::buffer(initial), from, asio::use_awaitable);
      auto n = co_await std::move(receiving);
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, initial.data(), n, 18) != 0) co_return;
      std::array<std::uint8_t, 256> vn;
      const std::uint32_t draft29[] = {0xff00001d};
      auto len = ngtcp2_pkt_write_version_negotiation(vn.data(), vn.size(), 0x5a, vc.scid,
                                                      vc.scidlen, vc.dcid, vc.dcidlen, draft29, 1);
      raw.send_to(asio::buffer(vn.data(), static_cast<std::size_t>(len)), from);
    };
    const auto start = base::clock::Clock::now();
    auto dialing = endpoint::connect(*a, loopback(raw.local_endpoint().port()));
    auto both = std::move(dialing) && answering();
    auto r = co_await std::move(both);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text(),
                "transport: connection failed: the peer speaks no QUIC version this Node offers");
    }
    EXPECT_LT(base::clock::Clock::now() - start, std::chrono::milliseconds(100));
    co_return 0;
  }());
}

// A stranger's first Initial, sealed with the keys anyone derives from the destination connection
// id it chose: a ClientHello without the QUIC transport parameters ends the handshake with the TLS
// alert missing_extension (in a CONNECTION_CLOSE sealed with the server's Initial keys), one with
// them is answered with the server's hello. Either way the endpoint goes on accepting members.
TEST_F(QuicVirtual, ClientHelloMustCarryTransportParameters) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"),
                                       b->local_address().port());
  struct Case {
    const char* name;
    bool transport_parameters;
    std::optional<std::uint64_t> close_code;
  };
  const Case cases[] = {
      {"without transport parameters", false, 0x100 + GNUTLS_A_MISSING_EXTENSION},
      {"with transport parameters", true, std::nullopt},
  };
  std::uint8_t first = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++first;
    const testing::Bytes dcid{first, 2, 3, 4, 5, 6, 7, 8}, scid{first, 10, 11, 12};
    auto hello = testing::client_hello(
        c.transport_parameters ? std::optional(testing::client_transport_parameters(scid))
                               : std::nullopt);
    auto packet = testing::seal_initial(testing::initial_keys(dcid, testing::InitialSide::Client),
                                        {dcid, scid, {}, 0}, testing::crypto_frame(0, hello));
    const auto server_keys = testing::initial_keys(dcid, testing::InitialSide::Server);
    raw.send_to(asio::buffer(packet), target);
    run([&]() -> asio::awaitable<int> {
      using namespace asio::experimental::awaitable_operators;
      std::optional<testing::OpenedInitial> answer;
      std::vector<std::uint8_t> reply(2048);
      while (!answer) {
        asio::ip::udp::endpoint from;
        auto receiving = raw.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
        auto race = std::move(receiving) || sleep_for(std::chrono::milliseconds(500));
        auto got = co_await std::move(race);
        if (got.index() != 0) break;
        answer = testing::open_initial(server_keys, std::span(reply).first(std::get<0>(got)));
      }
      EXPECT_TRUE(answer) << "the server answers in an Initial sealed with its keys";
      if (!answer) co_return 0;
      EXPECT_EQ(answer->header.dcid, scid);
      EXPECT_EQ(testing::connection_close_code(answer->frames), c.close_code);
      co_return 0;
    }());
    run([&]() -> asio::awaitable<int> {
      auto [out, in] = co_await dial(*a, *b);
      const bool carried = co_await carry(*out, *in, std::vector<std::uint8_t>(3, 7));
      EXPECT_TRUE(carried);
      out->close(0, "");
      co_return 0;
    }());
  }
}

// After a close, the closing side stays a while: a packet the peer sent before it learned of the
// close (here: the close itself was lost) is answered with the close again, so the peer still
// learns why. Once that period is over, the endpoint no longer knows the connection and answers
// with a stateless reset, which the peer recognises at once instead of waiting for its idle
// time-out.
TEST_F(QuicVirtual, ClosingPeriodThenStatelessReset) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  Relay relay(io, b->local_address().port());
  for (bool after_the_period : {false, true}) {
    SCOPED_TRACE(after_the_period ? "after the closing period" : "during the closing period");
    run([&]() -> asio::awaitable<int> {
      auto dialed = co_await a->connect(relay.address());
      EXPECT_TRUE(dialed);
      if (!dialed) co_return 0;
      auto out = *dialed;
      auto in = co_await b->accept();
      EXPECT_TRUE(in);
      if (!in) co_return 0;
      relay.drop_to_dialer = true;  // b's close is lost
      (*in)->close(7, "bye");
      if (after_the_period) co_await b->wait_idle();
      relay.drop_to_dialer = false;
      const auto start = base::clock::Clock::now();
      auto uni = co_await out->open_uni();
      EXPECT_TRUE(uni);
      if (!uni) co_return 0;
      std::vector<std::uint8_t> late{1};
      auto w = co_await (*uni)->write_all(late);
      EXPECT_TRUE(w);
      auto info = co_await out->closed();
      EXPECT_LT(base::clock::Clock::now() - start, std::chrono::milliseconds(500));
      if (after_the_period) {
        EXPECT_EQ(info, (CloseInfo{CloseOrigin::Failed, 0,
                                   "the peer no longer knows this connection (stateless reset)"}));
      } else {
        EXPECT_EQ(info, (CloseInfo{CloseOrigin::Peer, 7, "bye"}));
      }
      co_return 0;
    }());
  }
}

// One 64-byte request on `out`, echoed back by the side of `in`, which accepts the stream into
// `peer` on the first call: whether the answer came back whole.
asio::awaitable<bool> echo_round_trip(transport::BiStream& out, Connection& in,
                                      std::optional<transport::BiStream>& peer) {
  const std::vector<std::uint8_t> request(64, 0x2a);
  auto w = co_await out.send->write_all(request);
  if (!w) co_return false;
  if (!peer) {
    auto accepted = co_await in.accept_bi();
    if (!accepted) co_return false;
    peer = std::move(*accepted);
  }
  std::vector<std::uint8_t> got(64);
  auto r = co_await peer->recv->read_exact(got);
  if (!r) co_return false;
  auto echoed = co_await peer->send->write_all(got);
  if (!echoed) co_return false;
  std::vector<std::uint8_t> answer(64);
  auto back = co_await out.recv->read_exact(answer);
  co_return back.has_value() && answer == request;
}

// A request and its answer take one datagram each way: the acknowledgement of each rides along
// with the answer instead of going ahead of it on its own.
TEST_F(QuicVirtual, OneDatagramEachWayPerRoundTrip) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  Relay relay(io, b->local_address().port());
  run([&]() -> asio::awaitable<int> {
    auto ends = co_await dial(*a, *b, relay.address());
    auto out = ends.first;
    auto in = ends.second;
    auto bi = co_await out->open_bi();
    if (!bi) co_return 0;
    std::optional<transport::BiStream> peer;
    auto round_trip = [&] { return echo_round_trip(*bi, *in, peer); };
    for (int i = 0; i < 5; ++i) {
      auto ok = co_await round_trip();
      EXPECT_TRUE(ok);
    }
    const auto to_b = relay.to_target, to_a = relay.to_dialer;
    for (int i = 0; i < 20; ++i) {
      auto ok = co_await round_trip();
      EXPECT_TRUE(ok);
    }
    EXPECT_EQ(relay.to_target - to_b, 20u);
    EXPECT_EQ(relay.to_dialer - to_a, 20u);
    co_return 0;
  }());
}

// One-way messages to a waiting reader (a link's input) share an acknowledgement, sent once the
// answer deadline is up rather than for each message; a Copy's data, whose sender's window moves
// with it, is still acknowledged at once.
TEST_F(QuicVirtual, OneWayMessagesShareAnAcknowledgementButACopysDataDoesNot) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  Relay relay(io, b->local_address().port());
  run([&]() -> asio::awaitable<int> {
    auto ends = co_await dial(*a, *b, relay.address());
    auto out = ends.first;
    auto in = ends.second;
    auto bi = co_await out->open_bi();
    if (!bi) co_return 0;
    const std::vector<std::uint8_t> message(16, 0x5a);
    auto first = co_await bi->send->write_all(message);
    EXPECT_TRUE(first);
    auto peer = co_await in->accept_bi();
    if (!peer) co_return 0;
    std::vector<std::uint8_t> got(message.size());
    auto r = co_await peer->recv->read_exact(got);
    EXPECT_TRUE(r);
    co_await sleep_for(std::chrono::milliseconds(100));

    constexpr int kMessages = 10;
    // Each reader owns its stream and its count, so that one still parked at the end of the test
    // (a failing one) touches nothing the test has let go of.
    auto reader = [](std::shared_ptr<transport::RecvStream> rx, std::shared_ptr<int> count,
                     std::size_t size) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(size);
      while (co_await rx->read_exact(buf)) ++*count;
    };
    std::shared_ptr<transport::RecvStream> link = std::move(peer->recv);
    auto read = std::make_shared<int>(0);
    asio::co_spawn(io, reader(link, read, message.size()), asio::detached);
    const auto acks_before = relay.to_dialer;
    for (int i = 0; i < kMessages; ++i) {
      auto w = co_await bi->send->write_all(message);
      EXPECT_TRUE(w);
      co_await sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(*read, kMessages);
    EXPECT_LE(relay.to_dialer - acks_before, 1u) << "one-way messages acknowledged each";
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(relay.to_dialer - acks_before, 1u) << "no acknowledgement by the deadline";

    auto uni = co_await out->open_uni();
    if (!uni) co_return 0;
    auto w = co_await (*uni)->write_all(message);
    EXPECT_TRUE(w);
    auto accepted = co_await in->accept_uni();
    if (!accepted) co_return 0;
    std::shared_ptr<transport::RecvStream> copy = std::move(*accepted);
    r = co_await copy->read_exact(got);
    EXPECT_TRUE(r);
    co_await sleep_for(std::chrono::milliseconds(100));
    asio::co_spawn(io, reader(copy, std::make_shared<int>(0), message.size()), asio::detached);
    const auto copy_acks_before = relay.to_dialer;
    w = co_await (*uni)->write_all(message);
    EXPECT_TRUE(w);
    co_await sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(relay.to_dialer - copy_acks_before, 1u) << "a Copy's data waited for the deadline";
    copy->stop(0);
    link->stop(0);
    co_await sleep_for(std::chrono::milliseconds(1));
    co_return 0;
  }());
}

// The connections of an endpoint share one timer wait. A steady exchange leaves it where it is
// (each request and answer moves a link's deadline by a few milliseconds, back and forth), and
// idle links wake their endpoint only for work that is due (keep-alives, acknowledgements) while
// every one of them stays up.
TEST_F(QuicVirtual, OneTimerWaitServesAllConnectionsOfAnEndpoint) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  const std::array engines{quic::engine_of(*a), quic::engine_of(*b)};
  auto counts = [&] {
    std::vector<quic::EndpointCore::TimerCounts> v;
    for (const auto& e : engines) v.push_back(e->timer_counts());
    return v;
  };
  run([&]() -> asio::awaitable<int> {
    std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> links;
    for (int i = 0; i < 3; ++i) links.push_back(co_await dial(*a, *b));
    auto& [out, in] = links.front();
    auto bi = co_await out->open_bi();
    if (!bi) co_return 0;
    std::optional<transport::BiStream> peer;
    auto round_trip = [&] { return echo_round_trip(*bi, *in, peer); };
    for (int i = 0; i < 5; ++i) {
      auto ok = co_await round_trip();
      EXPECT_TRUE(ok);
    }
    constexpr int kRoundTrips = 200;
    auto before = counts();
    for (int i = 0; i < kRoundTrips; ++i) {
      auto ok = co_await round_trip();
      EXPECT_TRUE(ok);
    }
    auto after = counts();
    for (std::size_t i = 0; i < after.size(); ++i)
      EXPECT_LE(after[i].set - before[i].set, kRoundTrips / 20) << "endpoint " << i;

    before = counts();
    co_await sleep_for(std::chrono::milliseconds(5500));
    after = counts();
    for (const auto& [o, i] : links) {
      EXPECT_FALSE(o->close_reason());
      EXPECT_FALSE(i->close_reason());
    }
    for (std::size_t i = 0; i < after.size(); ++i)
      EXPECT_LE(after[i].fired_idle - before[i].fired_idle, 2u) << "endpoint " << i;
    co_return 0;
  }());
}

// Large transfers arrive whole whether the socket batches its system calls (trains of packets,
// several datagrams per call) or makes one call per datagram, on a Copy's unidirectional stream
// and on a link's bidirectional one.
TEST_F(QuicVirtual, TransferArrivesWholeWithBatchedAndPlainSocketCalls) {
  std::vector<std::uint8_t> data(4 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 253);
  for (bool batching : {true, false}) {
    for (bool bidi : {false, true}) {
      SCOPED_TRACE(batching ? "batched" : "plain");
      SCOPED_TRACE(bidi ? "bidirectional" : "unidirectional");
      quic::IoOptions options{batching};
      auto a =
          quic::bind_with(io.get_executor(), {id_a.cert_der, id_a.key_pkcs8}, loopback(), options);
      auto b =
          quic::bind_with(io.get_executor(), {id_b.cert_der, id_b.key_pkcs8}, loopback(), options);
      ASSERT_TRUE(a && b);
      const auto features = quic::engine_of(*a->endpoint)->io_features();
      EXPECT_EQ(features.mmsg, batching && quic::UdpSocket::system_batches());
      if (!batching) {
        EXPECT_FALSE(features.gso);
        EXPECT_FALSE(features.gro);
      }
      run([&]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        auto [out, in] = co_await dial(*a->endpoint, *b->endpoint);
        std::unique_ptr<transport::SendStream> tx;
        if (bidi) {
          auto opened = co_await out->open_bi();
          if (opened) tx = std::move(opened->send);
        } else {
          auto opened = co_await out->open_uni();
          if (opened) tx = std::move(*opened);
        }
        EXPECT_TRUE(tx);
        if (!tx) co_return 0;
        auto sending = [&]() -> asio::awaitable<bool> {
          auto w = co_await tx->write_all(data);
          auto f = co_await tx->finish();
          co_return w.has_value() && f.has_value();
        };
        auto receiving = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
          std::unique_ptr<transport::RecvStream> rx;
          if (bidi) {
            auto accepted = co_await in->accept_bi();
            if (accepted) rx = std::move(accepted->recv);
          } else {
            auto accepted = co_await in->accept_uni();
            if (accepted) rx = std::move(*accepted);
          }
          if (!rx) co_return std::vector<std::uint8_t>{};
          auto all = co_await rx->read_to_end(2 * data.size());
          co_return all.value_or(std::vector<std::uint8_t>{});
        };
        auto s = sending();
        auto r = receiving();
        auto both = std::move(s) && std::move(r);
        const auto started = base::clock::Clock::now();
        auto [sent, got] = co_await std::move(both);
        EXPECT_TRUE(sent);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        // Nothing is lost on loopback: a transfer that waits for a timer at all is one whose
        // acknowledgements or window updates were held back, its sender stalled at every window
        // until the answer deadline.
        EXPECT_LT(base::clock::Clock::now() - started, quic::kAckWaitLimit);
        co_return 0;
      }());
    }
  }
}

// A read cut short after one datagram (a message its reader waits for) hands the rest of its
// batch over first and in order, also from the middle of a kept-together train, and loses none.
TEST(UdpSocketReceive, CutShortReadHandsOverTheRestFirst) {
  constexpr std::size_t kCount = 40;
  constexpr std::size_t kSize = 1200;
  for (bool batching : {true, false}) {
    SCOPED_TRACE(batching ? "batched" : "plain");
    asio::io_context io;
    quic::UdpSocket rx(io.get_executor());
    const asio::ip::udp::endpoint any(asio::ip::address_v4::loopback(), 0);
    ASSERT_FALSE(rx.open(any, quic::IoOptions{batching}));
    quic::UdpSocket tx(io.get_executor());
    ASSERT_FALSE(tx.open(any, quic::IoOptions{batching}));
    const auto to = rx.asio_socket().local_endpoint();
    // Two trains of equal packets, which a batching receiver may get as two datagrams.
    std::vector<std::uint8_t> d(kCount * kSize);
    for (std::size_t i = 0; i < kCount; ++i)
      std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(i * kSize), kSize,
                  static_cast<std::uint8_t>(i));
    const std::size_t half = kCount / 2 * kSize;
    tx.send(to.data(), static_cast<socklen_t>(to.size()), d.data(), half, kSize);
    tx.send(to.data(), static_cast<socklen_t>(to.size()), d.data() + half, d.size() - half, kSize);
    std::vector<std::size_t> seen;
    // Cut after the 3rd, then after the next one, then read what is left.
    const std::array<std::size_t, 2> cuts{3, 4};
    for (int attempt = 0; seen.size() < kCount && attempt < 1000; ++attempt) {
      rx.receive([&](const sockaddr*, socklen_t, std::span<const std::uint8_t> pkt) {
        EXPECT_EQ(pkt.size(), kSize);
        seen.push_back(pkt.empty() ? kCount : pkt[0]);
        return std::find(cuts.begin(), cuts.end(), seen.size()) != cuts.end();
      });
      if (seen.size() < kCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(seen.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(seen[i], i);
  }
}

// After a wake-up that took a single datagram, a message, the next wake-up's first read takes one
// alone: a message for a waiting reader, or any datagram shorter than a full-size packet, ends
// the wake-up's reads with the rest left in the socket (reported again by the readiness wait),
// and the wake-up after a short one reads batches again; a full-size datagram lets batches follow
// at once. A lone datagram that was no message (a keep-alive) leaves the next wake-up's reads in
// batches. Whatever the case, every datagram is handed over once and in order.
TEST(UdpSocketReceive, WakeUpAfterALoneDatagramReadsOneFirst) {
  if (!quic::UdpSocket::system_batches()) GTEST_SKIP() << "one datagram per call anyway";
  struct Case {
    const char* name;
    std::size_t size;    // of each of the three datagrams of the burst
    bool message;        // whether each one is a message for a waiting reader
    bool lone_message;   // whether the lone datagram before the burst was one
    std::size_t first;   // handed over by the burst's first wake-up
    std::size_t second;  // by its second
  };
  const Case cases[] = {
      {"messages", 100, true, true, 1, 1},
      {"short, no message", 100, false, true, 1, 2},
      {"full-size, no message", 1200, false, true, 3, 0},
      {"after a lone keep-alive", 100, false, false, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const asio::ip::udp::endpoint any(asio::ip::address_v4::loopback(), 0);
    quic::UdpSocket rx(io.get_executor());
    ASSERT_FALSE(rx.open(any, {}));
    quic::UdpSocket tx(io.get_executor());
    ASSERT_FALSE(tx.open(any, {}));
    const auto to = rx.asio_socket().local_endpoint();
    auto send = [&](std::uint8_t mark, std::size_t size) {
      std::vector<std::uint8_t> d(size, mark);
      tx.send(to.data(), static_cast<socklen_t>(to.size()), d.data(), d.size(), d.size());
    };
    std::vector<int> seen;
    // One wake-up: its reads, as the endpoint makes them; how many datagrams it took.
    auto wake = [&] {
      const std::size_t before = seen.size();
      rx.readiness_reported();
      while (rx.receive([&](const sockaddr*, socklen_t, std::span<const std::uint8_t> pkt) {
        seen.push_back(pkt[0]);
        return pkt[0] == 0 ? c.lone_message : c.message;
      })) {
      }
      return seen.size() - before;
    };
    send(0, 100);  // the lone datagram, which decides how the burst's first wake-up reads
    ASSERT_EQ(wake(), 1u);
    for (std::uint8_t i = 1; i <= 3; ++i) send(i, c.size);
    EXPECT_EQ(wake(), c.first);
    EXPECT_EQ(wake(), c.second);
    while (seen.size() < 4 && wake() > 0) {
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  }
}

// Coroutines woken under one lock run those of a signal that wakes first (a link's messages)
// before the others (a Copy's reader), whichever was notified first.
TEST(EngineWake, SignalsThatWakeFirstRunFirst) {
  std::vector<std::string> order;
  asio::io_context io;
  auto sync = std::make_shared<quic::Sync>();
  quic::Signal copy(sync);
  quic::Signal message(sync, true);
  auto park = [&](quic::Signal& s, std::string name) -> asio::awaitable<void> {
    co_await s.wait([] { return false; });
    order.push_back(std::move(name));
  };
  for (auto wake : {quic::Wake::Post, quic::Wake::Dispatch}) {
    order.clear();
    asio::co_spawn(io, park(copy, "copy 1"), asio::detached);
    asio::co_spawn(io, park(copy, "copy 2"), asio::detached);
    asio::co_spawn(io, park(message, "message"), asio::detached);
    io.restart();
    io.poll();
    ASSERT_TRUE(order.empty());
    {
      quic::Locked locked(*sync, wake);
      copy.notify();
      message.notify();
    }
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"message", "copy 1", "copy 2"}));
  }
}

}  // namespace
}  // namespace quillmere::transport
