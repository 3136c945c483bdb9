// The QUIC endpoint over real UDP sockets on 127.0.0.1, two endpoints in this process: a few tests
// in real time, the rest (everything with time-outs, waits and timers) in virtual time.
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
#include "quic_test_support.hpp"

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

struct QuicPair : ::testing::Test {
  // Engaged by the virtual-time tests (QuicVirtual) before anything is bound.
  std::optional<base::clock::VirtualTime> virtual_time;
  asio::io_context io;
  transport::NodeIdentity id_a = make_identity("a");
  transport::NodeIdentity id_b = make_identity("b");

  std::shared_ptr<Endpoint> bind(const transport::NodeIdentity& id) {
    auto r = endpoint::bind(io.get_executor(), id, loopback());
    EXPECT_TRUE(r) << r.error().text();
    return r->endpoint;
  }

  template <class T>
  T run(asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto r = virtual_time ? run_virtual(io, std::move(body), limit)
                          : run_bounded(io, std::move(body), limit);
    if (!r) throw std::runtime_error("test body did not finish in time");
    return std::move(*r);
  }
};

struct QuicVirtual : QuicPair {
  QuicVirtual() { virtual_time.emplace(); }
};

// Dials b from a; returns both ends of the connection.
asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> dial(
    Endpoint& from, Endpoint& to) {
  auto dialed = co_await endpoint::connect(from, to.local_address());
  if (!dialed) throw std::runtime_error(dialed.error().text());
  auto accepted = co_await to.accept();
  if (!accepted) throw std::runtime_error("nothing accepted");
  co_return std::make_pair(*dialed, *accepted);
}

// A UDP hop between a dialer and an endpoint: it counts the datagrams it passes on each way and
// drops them on request.
class Relay {
 public:
  Relay(asio::io_context& io, std::uint16_t target_port)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        target_(asio::ip::make_address("127.0.0.1"), target_port) {
    asio::co_spawn(io, run(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  base::SocketAddr address() const { return loopback(socket_.local_endpoint().port()); }

  bool drop_to_target = false;
  bool drop_to_dialer = false;
  std::size_t to_target = 0;
  std::size_t to_dialer = 0;

 private:
  asio::awaitable<void> run() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto receiving = socket_.async_receive_from(
          asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(receiving);
      if (ec) co_return;
      std::error_code ignored;
      if (from == target_) {
        if (!dialer_ || drop_to_dialer) continue;
        ++to_dialer;
        socket_.send_to(asio::buffer(buf.data(), n), *dialer_, 0, ignored);
      } else {
        dialer_ = from;
        if (drop_to_target) continue;
        ++to_target;
        socket_.send_to(asio::buffer(buf.data(), n), target_, 0, ignored);
      }
    }
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint target_;
  std::optional<asio::ip::udp::endpoint> dialer_;
};

// Writes `data` on a new bidirectional stream of `from` and reads it at `to`; true when it arrived.
asio::awaitable<bool> carry(Connection& from, Connection& to, std::vector<std::uint8_t> data) {
  auto out = co_await from.open_bi();
  if (!out) co_return false;
  auto w = co_await out->send->write_all(data);
  if (!w) co_return false;
  auto in = co_await to.accept_bi();
  if (!in) co_return false;
  std::vector<std::uint8_t> got(data.size());
  auto r = co_await in->recv->read_exact(got);
  co_return r.has_value() && got == data;
}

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

// A request and its answer take one datagram each way: the acknowledgement of each rides along
// with the answer instead of going ahead of it on its own.
TEST_F(QuicVirtual, OneDatagramEachWayPerRoundTrip) {
  auto a = bind(id_a);
  auto b = bind(id_b);
  Relay relay(io, b->local_address().port());
  run([&]() -> asio::awaitable<int> {
    auto dialed = co_await a->connect(relay.address());
    EXPECT_TRUE(dialed);
    if (!dialed) co_return 0;
    auto out = *dialed;
    auto in = co_await b->accept();
    if (!in) co_return 0;
    auto bi = co_await out->open_bi();
    if (!bi) co_return 0;
    std::vector<std::uint8_t> request(64, 0x2a), answer(64);
    std::optional<transport::BiStream> peer;
    auto round_trip = [&]() -> asio::awaitable<bool> {
      auto w = co_await bi->send->write_all(request);
      if (!w) co_return false;
      if (!peer) {
        auto accepted = co_await (*in)->accept_bi();
        if (!accepted) co_return false;
        peer = std::move(*accepted);
      }
      std::vector<std::uint8_t> got(64);
      auto r = co_await peer->recv->read_exact(got);
      if (!r) co_return false;
      auto echoed = co_await peer->send->write_all(got);
      if (!echoed) co_return false;
      auto back = co_await bi->recv->read_exact(answer);
      co_return back.has_value() && answer == request;
    };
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

// Large transfers arrive whole whether the socket batches its system calls (trains of packets,
// several datagrams per call) or makes one call per datagram.
TEST_F(QuicVirtual, TransferArrivesWholeWithBatchedAndPlainSocketCalls) {
  std::vector<std::uint8_t> data(4 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 253);
  for (bool batching : {true, false}) {
    SCOPED_TRACE(batching ? "batched" : "plain");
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
      auto uni = co_await out->open_uni();
      EXPECT_TRUE(uni);
      if (!uni) co_return 0;
      auto sending = [&]() -> asio::awaitable<bool> {
        auto w = co_await (*uni)->write_all(data);
        auto f = co_await (*uni)->finish();
        co_return w.has_value() && f.has_value();
      };
      auto receiving = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto rx = co_await in->accept_uni();
        if (!rx) co_return std::vector<std::uint8_t>{};
        auto all = co_await (*rx)->read_to_end(2 * data.size());
        co_return all.value_or(std::vector<std::uint8_t>{});
      };
      auto s = sending();
      auto r = receiving();
      auto both = std::move(s) && std::move(r);
      auto [sent, got] = co_await std::move(both);
      EXPECT_TRUE(sent);
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      co_return 0;
    }());
  }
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

}  // namespace
}  // namespace quillmere::transport
