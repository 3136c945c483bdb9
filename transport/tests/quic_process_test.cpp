// The QUIC endpoint against a peer in another process (transport_quic_peer), on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <set>

#include "quic_test_support.hpp"
#include "quillmere/base/testing/child_process.hpp"

extern char** environ;

namespace quillmere {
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
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{TRANSPORT_QUIC_PEER_PATH, hex(id.cert_der), hex(id.key_pkcs8)};
    if (dial_port) args.push_back(std::to_string(*dial_port));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rv = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rv != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~PeerProcess() {
    ::close(to_child_);
    ::close(from_child_);
    if (pid_ > 0) {
      // It exits on its own, with status 0, once its input is closed; do not wait for ever if it
      // hangs.
      int status = 0;
      for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          EXPECT_TRUE(testkit::exited_cleanly(status))
              << "the peer process " << testkit::status_text(status);
          return;
        }
        ::usleep(20'000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ADD_FAILURE() << "the peer process did not end once its input was closed";
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line the peer printed, or nothing after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      auto n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::uint16_t port() {
    auto l = line();
    if (!l || !l->starts_with("port "))
      throw std::runtime_error("peer did not bind: " + l.value_or("(nothing)"));
    return static_cast<std::uint16_t>(std::stoi(l->substr(5)));
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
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
      60s);
}

}  // namespace
}  // namespace quillmere
