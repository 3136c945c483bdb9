// The QUIC endpoint over real UDP sockets on 127.0.0.1, two endpoints in this process: the
// handshake, certificates and binding, and teardown.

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

TEST_F(QuicPair, HandshakeShowsBothCertificatesAndCarriesStreamsBothWays) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  run([&]() -> asio::awaitable<int> {
    auto [ab, ba] = co_await dial(*a, *b);
    EXPECT_EQ(ab->peer_certificates(), Chain{id_b.cert_der});
    EXPECT_EQ(ba->peer_certificates(), Chain{id_a.cert_der});
    EXPECT_EQ(ab->remote_address(), b->local_address());
    // The accepting side records the dialer's endpoint address: the port it listens on.
    EXPECT_EQ(ba->remote_address(), a->local_address());

    auto bi = co_await ab->open_bi();
    EXPECT_TRUE(bi);
    std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    auto r1 = co_await bi->send->write_all(hello);
    EXPECT_TRUE(r1) << (r1 ? std::string() : r1.error().text());
    auto in = co_await ba->accept_bi();
    EXPECT_TRUE(in);
    std::vector<std::uint8_t> got(5);
    auto r2 = co_await in->recv->read_exact(got);
    EXPECT_TRUE(r2) << (r2 ? std::string() : r2.error().text());
    EXPECT_EQ(got, hello);

    std::vector<std::uint8_t> reply{'o', 'k'};
    auto r3 = co_await in->send->write_all(reply);
    EXPECT_TRUE(r3) << (r3 ? std::string() : r3.error().text());
    auto r4 = co_await in->send->finish();
    EXPECT_TRUE(r4) << (r4 ? std::string() : r4.error().text());
    auto back = co_await bi->recv->read_to_end(100);
    EXPECT_TRUE(back);
    EXPECT_EQ(*back, reply);

    // A second connection between the same endpoints resumes nothing: both certificates are
    // presented again, so each side still learns the other's fingerprint.
    auto [again_ab, again_ba] = co_await dial(*a, *b);
    EXPECT_EQ(endpoint::peer_fingerprint(*again_ab),
              endpoint::Fingerprint::of_certificate(id_b.cert_der));
    EXPECT_EQ(endpoint::peer_fingerprint(*again_ba),
              endpoint::Fingerprint::of_certificate(id_a.cert_der));
    co_return 0;
  }());
}

// Datagrams that are no QUIC packet at all, or too short to be one, are dropped: the endpoint
// stays up and completes the next handshake.
TEST_F(QuicPair, StrayDatagramsLeaveAListeningEndpointServing) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  asio::ip::udp::socket stray(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"),
                                       b->local_address().port());
  std::vector<std::vector<std::uint8_t>> datagrams{{}, {0x00}, {0xc0}, {0x40}};
  std::mt19937 rng(13);
  for (std::size_t size : {2, 7, 20, 21, 22, 40, 64, 1199, 1200, 1350, 1500}) {
    for (std::uint8_t first : {0x00, 0x40, 0xc0, 0xff}) {
      std::vector<std::uint8_t> d(size);
      for (auto& byte : d) byte = static_cast<std::uint8_t>(rng());
      d[0] = first | (d[0] & 0x3f);
      datagrams.push_back(std::move(d));
    }
  }
  for (const auto& d : datagrams) stray.send_to(asio::buffer(d), target);
  run([&]() -> asio::awaitable<int> {
    auto [out, in] = co_await dial(*a, *b);
    auto uni = co_await out->open_uni();
    EXPECT_TRUE(uni);
    if (!uni) co_return 0;
    std::vector<std::uint8_t> byte{42};
    auto written = co_await (*uni)->write_all(byte);
    EXPECT_TRUE(written);
    auto finished = co_await (*uni)->finish();
    EXPECT_TRUE(finished);
    auto rx = co_await in->accept_uni();
    EXPECT_TRUE(rx);
    if (!rx) co_return 0;
    auto all = co_await (*rx)->read_to_end(10);
    EXPECT_EQ(all.value_or(std::vector<std::uint8_t>{}), byte);
    co_return 0;
  }());
}

TEST_F(QuicPair, CertificatesAreAcceptedWhateverTheyName) {
  struct Case {
    const char* name;
    transport::NodeIdentity server;
    transport::NodeIdentity client;
  };
  const std::vector<Case> cases{
      {"expired server certificate", make_identity("old", 946684800 /* 2000 */), id_a},
      {"expired client certificate", id_b, make_identity("old", 946684800)},
      {"names another host", make_identity("elsewhere.example"), make_identity("x.invalid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = bind(c.server);
    auto client = bind(c.client);
    run([&]() -> asio::awaitable<int> {
      auto [out, in] = co_await dial(*client, *server);
      EXPECT_EQ(out->peer_certificates(), Chain{c.server.cert_der});
      EXPECT_EQ(in->peer_certificates(), Chain{c.client.cert_der});
      co_return 0;
    }());
  }
}

TEST_F(QuicPair, ClientWithoutCertificateCompletesTheHandshake) {
  auto server = bind(id_b);
  quic::Credentials anonymous{id_a.cert_der, id_a.key_pkcs8, /*present_client_certificate=*/false};
  auto client = quic::bind_with(io.get_executor(), anonymous, loopback());
  ASSERT_TRUE(client);
  run([&]() -> asio::awaitable<int> {
    auto [out, in] = co_await dial(*client->endpoint, *server);
    EXPECT_EQ(out->peer_certificates(), Chain{id_b.cert_der});
    EXPECT_TRUE(in->peer_certificates().empty());
    EXPECT_EQ(endpoint::peer_fingerprint(*in), std::nullopt);
    // The connection is usable all the same.
    auto uni = co_await out->open_uni();
    EXPECT_TRUE(uni);
    std::vector<std::uint8_t> byte{42};
    auto r5 = co_await (*uni)->write_all(byte);
    EXPECT_TRUE(r5) << (r5 ? std::string() : r5.error().text());
    auto r6 = co_await (*uni)->finish();
    EXPECT_TRUE(r6) << (r6 ? std::string() : r6.error().text());
    auto rx = co_await in->accept_uni();
    EXPECT_TRUE(rx);
    auto all = co_await (*rx)->read_to_end(10);
    EXPECT_EQ(all.value_or(std::vector<std::uint8_t>{}), byte);
    co_return 0;
  }());
}

// A certificate presented with a key that is not its own cannot sign the handshake: whichever
// side presents it, the dialing side gets a Transport failure and nothing is accepted.
TEST_F(QuicVirtual, CertificateWithoutItsKeyFailsTheHandshake) {
  quic::Credentials impostor{id_a.cert_der, id_b.key_pkcs8, true, /*skip_key_match_check=*/true};
  for (bool impostor_dials : {true, false}) {
    SCOPED_TRACE(impostor_dials ? "impostor dials" : "impostor accepts");
    auto fake = quic::bind_with(io.get_executor(), impostor, loopback());
    ASSERT_TRUE(fake) << fake.error().text();
    auto honest = bind(id_b);
    auto& dialer = impostor_dials ? *fake->endpoint : *honest;
    auto& acceptor = impostor_dials ? *honest : *fake->endpoint;
    run([&]() -> asio::awaitable<int> {
      auto r = co_await endpoint::connect(dialer, acceptor.local_address());
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), Kind::Transport) << r.error().text();
        EXPECT_TRUE(r.error().text().starts_with("transport: ")) << r.error().text();
        EXPECT_TRUE(r.error().close());
        if (r.error().close()) {
          EXPECT_EQ(r.error().close()->origin, CloseOrigin::Failed);
        }
      }
      // Nothing reaches the acceptor's queue.
      using namespace asio::experimental::awaitable_operators;
      auto accepting = acceptor.accept();
      auto waiting = sleep_for(std::chrono::milliseconds(300));
      auto race = std::move(accepting) || std::move(waiting);
      auto accepted = co_await std::move(race);
      EXPECT_EQ(accepted.index(), 1u);
      co_return 0;
    }());
  }
}

TEST_F(QuicPair, SelfDialSeesItsOwnCertificateOnBothEnds) {
  auto a = bind(id_a);
  run([&]() -> asio::awaitable<int> {
    auto [out, in] = co_await dial(*a, *a);
    EXPECT_EQ(out->peer_certificates(), Chain{id_a.cert_der});
    EXPECT_EQ(in->peer_certificates(), Chain{id_a.cert_der});
    EXPECT_EQ(endpoint::peer_fingerprint(*out), endpoint::peer_fingerprint(*in));
    EXPECT_EQ(endpoint::peer_fingerprint(*out),
              endpoint::Fingerprint::of_certificate(id_a.cert_der));
    auto bi = co_await out->open_bi();
    std::vector<std::uint8_t> ping{1, 2, 3};
    auto r7 = co_await bi->send->write_all(ping);
    EXPECT_TRUE(r7) << (r7 ? std::string() : r7.error().text());
    auto peer = co_await in->accept_bi();
    std::vector<std::uint8_t> got(3);
    auto r8 = co_await peer->recv->read_exact(got);
    EXPECT_TRUE(r8) << (r8 ? std::string() : r8.error().text());
    EXPECT_EQ(got, ping);
    co_return 0;
  }());
}

TEST_F(QuicPair, BindingATakenPortIsAnEndpointFailure) {
  base::log::TestSink sink;
  auto a = bind(id_a);
  auto bound =
      sink.find(base::log::Level::Info, "quillmere_transport::endpoint", "Node endpoint bound");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].fields,
            (std::vector<base::log::Field>{{"listen", a->local_address().to_string()}}));
  EXPECT_NE(a->local_address().port(), 0);
  // What the socket got: its buffer sizes and which batched calls the kernel offers.
  auto socket =
      sink.find(base::log::Level::Info, "quillmere_transport::endpoint", "UDP socket ready");
  ASSERT_EQ(socket.size(), 1u);
  std::vector<std::string> names;
  for (const auto& f : socket[0].fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"receive_buffer", "send_buffer", "receive", "send"}));

  auto again = endpoint::bind(io.get_executor(), id_b, a->local_address());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::Endpoint);
  EXPECT_TRUE(again.error().text().starts_with("endpoint: ")) << again.error().text();
  // The failure names the address and says what the system said, not merely that it failed.
  EXPECT_TRUE(again.error().text().starts_with("endpoint: could not bind " +
                                               a->local_address().to_string() + ": "))
      << again.error().text();
  EXPECT_EQ(again.error().text().find("asio.system error"), std::string::npos)
      << again.error().text();
}

TEST_F(QuicPair, RefusedCertificateOrKeyIsATlsFailure) {
  auto bad_key = endpoint::bind(io.get_executor(), {id_a.cert_der, {1, 2, 3}}, loopback());
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind(), Kind::Tls);
  auto other_key = endpoint::bind(io.get_executor(), {id_a.cert_der, id_b.key_pkcs8}, loopback());
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().kind(), Kind::Tls);
}

// When the io_context goes away while endpoints, connections and waiting tasks are still there
// (the loop stopped first), nothing keeps the endpoint and its connections alive in a cycle.
TEST_F(QuicPair, NothingOutlivesTheIoContext) {
  std::weak_ptr<quic::EndpointCore> engine_a, engine_b;
  {
    asio::io_context local;
    auto a = endpoint::bind(local.get_executor(), id_a, loopback());
    auto b = endpoint::bind(local.get_executor(), id_b, loopback());
    ASSERT_TRUE(a && b);
    engine_a = quic::engine_of(*a->endpoint);
    engine_b = quic::engine_of(*b->endpoint);
    auto pair = run_bounded(local, dial(*a->endpoint, *b->endpoint));
    ASSERT_TRUE(pair);
    // Tasks that hold the endpoints and connections and wait on them, as a Node's tasks do.
    auto waiting = [](std::shared_ptr<Endpoint> ep,
                      std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto next = co_await ep->accept();
      auto stream = co_await c->accept_uni();
      (void)next, (void)stream;
    };
    asio::co_spawn(local, waiting(a->endpoint, pair->first), [](std::exception_ptr) {});
    asio::co_spawn(local, waiting(b->endpoint, pair->second), [](std::exception_ptr) {});
    local.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(engine_a.expired());
  EXPECT_TRUE(engine_b.expired());
}

// In real time the endpoint's timer serves every deadline of its connections: an idle link is
// kept up by keep-alives past the idle time-out (its deadline moves later and earlier again with
// each keep-alive), a transfer still gets through, and a peer that vanishes is noticed by the
// idle time-out. A timer that never fired, or fired once and was not set again, fails one of
// these.
TEST_F(QuicPair, TimerKeepsAnIdleLinkUpAndNoticesAVanishedPeer) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  run(
      [&]() -> asio::awaitable<int> {
        auto [out, in] = co_await dial(*a, *b);
        co_await sleep_for(std::chrono::milliseconds(2600));
        EXPECT_FALSE(out->close_reason());
        EXPECT_FALSE(in->close_reason());
        auto carrying = carry(*out, *in, std::vector<std::uint8_t>{4, 5, 6});
        auto carried = co_await std::move(carrying);
        EXPECT_TRUE(carried);
        quic::engine_of(*b)->abandon();
        const auto vanished_at = base::clock::Clock::now();
        auto info = co_await out->closed();
        const auto noticed_after = base::clock::Clock::now() - vanished_at;
        EXPECT_EQ(info.origin, CloseOrigin::TimedOut);
        EXPECT_GE(noticed_after, std::chrono::milliseconds(1500));
        // Real time on a loaded machine: well past 2 s would still mean a timer that fires.
        EXPECT_LE(noticed_after, std::chrono::milliseconds(4000));
        co_return 0;
      }(),
      std::chrono::seconds(20));
}

}  // namespace
}  // namespace quillmere::transport
