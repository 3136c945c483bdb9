#pragma once
// The fixtures of the QUIC endpoint tests: two endpoints on 127.0.0.1 in real or virtual time, a
// dial between them, a UDP hop that counts and drops datagrams, and a stream carried end to end.
// The coroutines are compiled once, in quic_fixtures.cpp.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <quillmere/transport/quic_endpoint.hpp>
#include <utility>
#include <vector>

#include "quic_test_support.hpp"

namespace quillmere::transport::quic_test {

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
    Endpoint& from, Endpoint& to);
// As dial, with the datagrams going through `via` (a Relay's address) on their way to b.
asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> dial(
    Endpoint& from, Endpoint& to, base::SocketAddr via);

// A UDP hop between a dialer and an endpoint: it counts the datagrams it passes on each way and
// drops them on request.
class Relay {
 public:
  Relay(asio::io_context& io, std::uint16_t target_port);
  base::SocketAddr address() const { return loopback(socket_.local_endpoint().port()); }

  bool drop_to_target = false;
  bool drop_to_dialer = false;
  std::size_t to_target = 0;
  std::size_t to_dialer = 0;

 private:
  asio::awaitable<void> run();

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint target_;
  std::optional<asio::ip::udp::endpoint> dialer_;
};

// Writes `data` on a new bidirectional stream of `from` and reads it at `to`; true when it arrived.
asio::awaitable<bool> carry(Connection& from, Connection& to, std::vector<std::uint8_t> data);

}  // namespace quillmere::transport::quic_test
