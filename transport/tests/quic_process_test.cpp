// The QUIC endpoint against a peer in another process (transport_quic_peer), on 127.0.0.1.
//
// QUILLMERE_QUIC_PEER names another program to start as the peer, with the same arguments:
// scripts/build-windows --test runs these tests of the Linux build once more against the Windows
// build of the peer under Wine, so that the two systems' endpoints speak to each other.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <quillmere/base/child_process.hpp>
#include <quillmere/base/testing/large_copy_limit.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <set>

#include "quic_test_support.hpp"

namespace quillmere::transport {
namespace {

using namespace quic_test;
using transport::CloseOrigin;
using namespace std::chrono_literals;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The peer process: its standard input and output are pipes; closing its input ends it.
class PeerProcess {
 public:
  PeerProcess(const transport::NodeIdentity& id, std::optional<std::uint16_t> dial_port = {}) {
    std::vector<std::string> args{hex(id.cert_der), hex(id.key_pkcs8)};
    if (dial_port) args.push_back(std::to_string(*dial_port));
    const char* other = std::getenv("QUILLMERE_QUIC_PEER");
    auto started = base::process::ChildProcess::start(
        other && *other ? other : TRANSPORT_QUIC_PEER_PATH, args);
    if (!started) throw std::runtime_error("could not start the peer: " + started.error());
    child_.emplace(std::move(*started));
  }
  ~PeerProcess() {
    if (!child_) return;
    // It exits on its own, with status 0, once its input is closed; do not wait for ever if it
    // hangs.
    child_->close_input();
    if (auto code = child_->wait(5s)) {
      EXPECT_EQ(*code, 0) << "the peer process ended with status " << *code;
    } else {
      child_->kill();
      ADD_FAILURE() << "the peer process did not end once its input was closed";
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line the peer printed, or nothing after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    return child_->read_line(limit);
  }

  std::uint16_t port() {
    auto l = line();
    if (!l || !l->starts_with("port "))
      throw std::runtime_error("peer did not bind: " + l.value_or("(nothing)"));
    return static_cast<std::uint16_t>(std::stoi(l->substr(5)));
  }

 private:
  std::optional<base::process::ChildProcess> child_;
};

struct QuicProcess : ::testing::Test {
  asio::io_context io;
  transport::NodeIdentity own = make_identity("here");
  transport::NodeIdentity theirs = make_identity("there");

  template <class T>
  T run(asio::awaitable<T> body, std::chrono::milliseconds limit = 20s) {
    auto r = run_bounded(io, std::move(body), limit);
    if (!r) throw std::runtime_error("test body did not finish in time");
    return std::move(*r);
  }
};

// Sends `payload` on a new bidirectional stream and reads the echo back.
asio::awaitable<std::vector<std::uint8_t>> echo(transport::Connection& c,
                                                const std::vector<std::uint8_t>& payload) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::vector<std::uint8_t>{};
  (void)co_await bi->send->write_all(payload);
  (void)co_await bi->send->finish();
  auto back = co_await bi->recv->read_to_end(payload.size() + 1);
  co_return back.value_or(std::vector<std::uint8_t>{});
}

TEST_F(QuicProcess, EndpointsInTwoProcessesDialEachOtherAndSeeEachOthersFingerprints) {
  auto bound = endpoint::bind(io.get_executor(), own, loopback());
  ASSERT_TRUE(bound);
  auto ep = bound->endpoint;
  PeerProcess peer(theirs, bound->local.port());
  auto port = peer.port();

  run([&]() -> asio::awaitable<int> {
    // The peer dials us ...
    auto in = co_await ep->accept();
    EXPECT_TRUE(in);
    if (in) {
      EXPECT_EQ((*in)->peer_certificates(),
                (std::vector<std::vector<std::uint8_t>>{theirs.cert_der}));
      EXPECT_EQ(endpoint::peer_fingerprint(**in),
                endpoint::Fingerprint::of_certificate(theirs.cert_der));
      EXPECT_EQ((*in)->remote_address(), loopback(port));
    }
    // ... and we dial the peer.
    auto out = co_await endpoint::connect(*ep, loopback(port));
    EXPECT_TRUE(out);
    if (out) {
      EXPECT_EQ((*out)->peer_certificates(),
                (std::vector<std::vector<std::uint8_t>>{theirs.cert_der}));
      EXPECT_EQ(endpoint::peer_fingerprint(**out),
                endpoint::Fingerprint::of_certificate(theirs.cert_der));
      std::vector<std::uint8_t> msg(64, 0x5a);
      auto echoed = co_await echo(**out, msg);
      EXPECT_EQ(echoed, msg);
    }
    co_return 0;
  }());
  // What the peer saw of us, from both directions.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) seen.insert(peer.line().value_or("(nothing)"));
  EXPECT_EQ(seen, (std::set<std::string>{"dialed " + hex(quic_test::sha256(own.cert_der)),
                                         "accepted " + hex(quic_test::sha256(own.cert_der))}));
}

TEST_F(QuicProcess, ThirtyTwoMebibytesTravelOnOneStream) {
  auto bound = endpoint::bind(io.get_executor(), own, loopback());
  ASSERT_TRUE(bound);
  PeerProcess peer(theirs);
  auto port = peer.port();
  std::vector<std::uint8_t> big(32 * 1024 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  run(
      [&]() -> asio::awaitable<int> {
        auto c = co_await endpoint::connect(*bound->endpoint, loopback(port));
        EXPECT_TRUE(c);
        if (!c) co_return 0;
        // The echo comes back on the same stream while we are still sending: both directions'
        // flow control has to keep moving for this to finish.
        auto bi = co_await (*c)->open_bi();
        EXPECT_TRUE(bi);
        if (!bi) co_return 0;
        using namespace asio::experimental::awaitable_operators;
        auto sender = [&]() -> asio::awaitable<bool> {
          auto written = co_await bi->send->write_all(big);
          if (!written) co_return false;
          auto finished = co_await bi->send->finish();
          co_return finished.has_value();
        };
        auto receiver = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
          auto back = co_await bi->recv->read_to_end(big.size());
          co_return back.value_or(std::vector<std::uint8_t>{});
        };
        auto sending = sender();
        auto receiving = receiver();
        auto both = std::move(sending) && std::move(receiving);
        auto [sent, back] = co_await std::move(both);
        EXPECT_TRUE(sent);
        EXPECT_EQ(back.size(), big.size());
        EXPECT_TRUE(back == big);
        co_return 0;
      }(),
      base::testing::large_copy_limit);
}

}  // namespace
}  // namespace quillmere::transport
