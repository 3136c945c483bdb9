// The QUIC endpoint over real UDP sockets on 127.0.0.1, two endpoints in this process.
#include <gtest/gtest.h>

#include <quillmere/transport/quic_endpoint.hpp>

#include "endpoint/quic_adapter.hpp"
#include "quic_test_support.hpp"

namespace quillmere {
namespace {

using namespace quic_test;
using transport::CloseOrigin;
using transport::Connection;
using transport::Endpoint;
using transport::TransportError;
using Kind = transport::TransportError::Kind;
using Chain = std::vector<std::vector<std::uint8_t>>;

struct QuicPair : ::testing::Test {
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
    auto r = run_bounded(io, std::move(body), limit);
    if (!r) throw std::runtime_error("test body did not finish in time");
    return std::move(*r);
  }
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
    EXPECT_TRUE(co_await bi->send->write_all(hello));
    auto in = co_await ba->accept_bi();
    EXPECT_TRUE(in);
    std::vector<std::uint8_t> got(5);
    EXPECT_TRUE(co_await in->recv->read_exact(got));
    EXPECT_EQ(got, hello);

    std::vector<std::uint8_t> reply{'o', 'k'};
    EXPECT_TRUE(co_await in->send->write_all(reply));
    EXPECT_TRUE(co_await in->send->finish());
    auto back = co_await bi->recv->read_to_end(100);
    EXPECT_TRUE(back);
    EXPECT_EQ(*back, reply);
    co_return 0;
  }());
}

}  // namespace
}  // namespace quillmere
