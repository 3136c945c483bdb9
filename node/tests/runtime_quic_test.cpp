// Two Nodes started with Node::run in one process, over real QUIC on 127.0.0.1 in real time:
// they find each other through their replicas, link, agree on the lease and publish it; stopping
// one is noticed by the other within 3 s.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>

#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;

// A UDP port on 127.0.0.1 that nothing holds right now.
std::uint16_t free_port(asio::io_context& io) {
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

class NodeQuicTest : public ::testing::Test {
 protected:
  struct Member {
    mesh::testing::Peer peer;
    std::shared_ptr<mesh::Replica> replica;
    std::optional<RunningNode> node;
  };

  NodeQuicTest() {
    for (const std::string id : {"a", "b"}) {
      auto identity = endpoint::create_identity();
      if (!identity) throw std::runtime_error(identity.error().text());
      members_[id].peer =
          mesh::testing::Peer{id, *identity, SocketAddr::v4({127, 0, 0, 1}, free_port(io_)), {}};
    }
    const auto map = mesh::testing::members_map({members_["a"].peer, members_["b"].peer});
    for (auto& [id, m] : members_) {
      m.replica = std::make_shared<mesh::Replica>(id, std::nullopt, 1, map);
      mesh::testing::write_screen(*m.replica, "a-1", "a", 0);
      mesh::testing::write_screen(*m.replica, "b-1", "b", 600);
    }
  }

  ~NodeQuicTest() override {
    for (auto& [id, m] : members_)
      if (m.node) stop(id);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto value = co_await std::move(work);
          out.emplace(std::move(value));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    run_until([&] { return out.has_value(); }, 20s);
    return std::move(*out);
  }

  void start(const std::string& id) {
    Member& m = members_[id];
    NodeStart s;
    s.node_id = id;
    s.identity = m.peer.identity;
    s.bind_address = m.peer.address;
    s.desktop = std::make_shared<platform::MockDesktop>();
    s.replica = m.replica;
    s.interface_addresses = [] { return std::vector<SocketAddr>{}; };
    auto running = run(Node::run(std::move(s)));
    ASSERT_TRUE(running) << running.error().text();
    m.node.emplace(std::move(*running));
  }

  void stop(const std::string& id) {
    Member& m = members_[id];
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto stopping = supervise_input_loop(std::move(*m.node));
          co_await std::move(stopping);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    run_until([&] { return done; }, 10s);
    m.node.reset();
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }

  bool linked(const std::string& from, const std::string& to) {
    return members_[from].node->connections->connected.peek().contains(to);
  }

  asio::io_context io_;
  std::map<std::string, Member> members_;
};

TEST_F(NodeQuicTest, TwoNodesLinkOverQuicPublishTheLeaseAndNoticeAStop) {
  start("a");
  start("b");
  ASSERT_TRUE(run_until([&] { return linked("a", "b") && linked("b", "a"); }, 20s));
  ASSERT_TRUE(run_until(
      [&] {
        auto sa = members_["a"].node->status.subscribe().peek();
        auto sb = members_["b"].node->status.subscribe().peek();
        return sa.focus && sb.focus && sa.focus == sb.focus;
      },
      10s));
  const auto status = members_["a"].node->status.subscribe().peek();
  EXPECT_EQ(status.focus->holder, "a");
  EXPECT_EQ(status.focus->screen, "a-1");
  EXPECT_EQ(status.capture.message, std::nullopt);

  stop("a");
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return !linked("b", "a"); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
}

}  // namespace
}  // namespace quillmere::node
