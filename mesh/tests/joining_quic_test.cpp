// Joining for real: connection managers over QUIC on 127.0.0.1, in real time.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "connections/handshake.hpp"
#include "quillmere/base/random.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/joining.hpp"
#include "quillmere/transport/quic_endpoint.hpp"

namespace quillmere::mesh {
namespace {

using namespace std::chrono_literals;

struct QuicNode {
  std::string id;
  transport::NodeIdentity identity;
  transport::endpoint::Fingerprint fingerprint;
  std::shared_ptr<Replica> replica;
  base::SocketAddr listen;
  std::optional<Connections> connections;
  std::vector<MeshEvent> events;
};

class QuicJoining : public ::testing::Test {
 public:
  asio::io_context io;
  std::vector<std::unique_ptr<QuicNode>> nodes;

  QuicNode& start(std::string id, std::shared_ptr<MdnsBackendFactory> discovery = nullptr,
                  base::clock::Duration join_timeout = std::chrono::seconds(120)) {
    auto node = std::make_unique<QuicNode>();
    node->id = id;
    auto identity = transport::endpoint::create_identity();
    if (!identity) throw std::runtime_error(identity.error().text());
    node->identity = *identity;
    node->fingerprint = transport::endpoint::Fingerprint::of_certificate(node->identity.cert_der);
    node->replica = std::make_shared<Replica>(id, std::nullopt, 0, RegisterMap{});
    if (!node->replica->ensure_own_member(node->fingerprint.bytes))
      throw std::runtime_error("own member");
    auto bound = transport::endpoint::bind(io.get_executor(), node->identity,
                                           base::SocketAddr::v4({127, 0, 0, 1}, 0));
    if (!bound) throw std::runtime_error(bound.error().text());
    node->listen = bound->local;
    ManagerStart settings{io.get_executor(), bound->endpoint,
                          node->fingerprint, bound->local,
                          node->replica,     [] { return std::vector<base::SocketAddr>{}; }};
    settings.discovery = std::move(discovery);
    settings.join_timeout = join_timeout;
    node->connections.emplace(ConnectionManager::start(std::move(settings)));
    nodes.push_back(std::move(node));
    return *nodes.back();
  }

  void TearDown() override {
    for (auto& n : nodes) {
      if (n->connections) run(n->connections->shutdown());
    }
  }

  void collect() {
    for (auto& n : nodes) {
      while (auto e = n->connections->events.try_recv()) n->events.push_back(std::move(*e));
    }
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io.restart();
      io.run_for(5ms);
      collect();
    }
    return true;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    bool done = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
      done = true;
    });
    if (!run_until([&] { return done; })) throw std::runtime_error("the coroutine did not finish");
    return std::move(*result);
  }
  void run(asio::awaitable<void> work) {
    bool done = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    if (!run_until([&] { return done; })) throw std::runtime_error("the coroutine did not finish");
  }

  static JoinTarget address_of(const QuicNode& node) {
    return JoinAddress{"127.0.0.1", node.listen.port()};
  }

  std::expected<JoinWaiting, JoinFailure> ask(QuicNode& asker, JoinTarget target) {
    return run(asker.connections->join_mesh(std::move(target)));
  }

  const join_status::Failed* failed(QuicNode& node) {
    static JoinStatus last;
    last = node.connections->join_status.peek();
    return std::get_if<join_status::Failed>(&last);
  }
};

bool digests_equal(QuicNode& a, QuicNode& b) { return a.replica->digest() == b.replica->digest(); }

TEST_F(QuicJoining, ApprovedNodeTakesOverTheMeshAndLeavesItAgain) {
  QuicNode& a = start("alpha");
  QuicNode& b = start("bravo");

  auto waiting = ask(b, address_of(a));
  ASSERT_TRUE(waiting) << waiting.error().detail;
  EXPECT_EQ(waiting->member, "alpha");
  EXPECT_EQ(waiting->address, a.listen);
  const auto pending = a.connections->join_requests.peek();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].code, waiting->code);
  EXPECT_EQ(waiting->code, transport::endpoint::verification_code(a.fingerprint, b.fingerprint));

  ASSERT_TRUE(run(a.connections->request(pending[0].id, true)));
  ASSERT_TRUE(run_until([&] {
    return std::holds_alternative<join_status::Joined>(b.connections->join_status.peek()) &&
           a.connections->connected.peek().contains("bravo") && digests_equal(a, b);
  }));
  EXPECT_EQ(std::get<join_status::Joined>(b.connections->join_status.peek()).member, "alpha");
  EXPECT_TRUE(std::any_of(b.events.begin(), b.events.end(), [](const MeshEvent& e) {
    return std::holds_alternative<mesh_event::Joined>(e);
  }));
  EXPECT_TRUE(a.connections->join_requests.peek().empty());
  EXPECT_FALSE(a.replica->is_alone());
  EXPECT_FALSE(b.replica->is_alone());
  {
    const auto view = b.replica->view();
    ASSERT_NE(find_active_member(*view, "alpha"), nullptr);
    EXPECT_EQ(find_active_member(*view, "alpha")->fingerprint, a.fingerprint.bytes);
  }

  // Leaving: A keeps B as a removed member, B forms a Mesh of its own.
  ASSERT_TRUE(run(b.connections->leave_mesh()));
  ASSERT_TRUE(run_until([&] {
    const auto view = a.replica->view();
    const Member* gone = find_member(*view, "bravo");
    return gone != nullptr && gone->removed && a.connections->connected.peek().empty();
  }));
  EXPECT_TRUE(b.replica->is_alone());
  const auto own = b.replica->view();
  ASSERT_EQ(own->members.size(), 1u);
  EXPECT_EQ(own->members[0].node_id, "bravo");
  EXPECT_FALSE(own->members[0].removed);
  EXPECT_TRUE(b.connections->connected.peek().empty());
}

TEST_F(QuicJoining, RejectionWithdrawalAndReplacement) {
  QuicNode& a = start("alpha");
  QuicNode& b = start("bravo");

  ASSERT_TRUE(ask(b, address_of(a)));
  ASSERT_TRUE(run(a.connections->request(1, false)));
  ASSERT_TRUE(run_until([&] { return failed(b) != nullptr; }));
  EXPECT_EQ(failed(b)->failure,
            (JoinFailure{JoinCode::JoinRejected, "alpha rejected the request"}));

  ASSERT_TRUE(ask(b, address_of(a)));
  ASSERT_EQ(a.connections->join_requests.peek().size(), 1u);
  ASSERT_TRUE(run(b.connections->cancel_join()));
  ASSERT_TRUE(run_until([&] { return a.connections->join_requests.peek().empty(); }));
  EXPECT_EQ(run(a.connections->request(2, true)).error().detail,
            "The join request expired or was withdrawn");

  // Another computer with the same Node id asks while the first request waits: it replaces it.
  QuicNode& twin = start("bravo");
  ASSERT_TRUE(ask(b, address_of(a)));
  ASSERT_TRUE(ask(twin, address_of(a)));
  ASSERT_TRUE(run_until([&] { return failed(b) != nullptr; }));
  EXPECT_EQ(failed(b)->failure,
            (JoinFailure{JoinCode::JoinRequestEnded, "A newer request replaced this one"}));
  const auto pending = a.connections->join_requests.peek();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].fingerprint, twin.fingerprint);

  // Its own address is refused before anything is dialed.
  auto self = ask(a, address_of(a));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().code, JoinCode::InvalidAddress);
}

// The request's lifetime shortened so that it runs out in real time over the real transport.
TEST_F(QuicJoining, AnUndecidedRequestExpiresOnBothSides) {
  QuicNode& a = start("alpha", nullptr, 1s);
  QuicNode& b = start("bravo");
  ASSERT_TRUE(ask(b, address_of(a)));
  ASSERT_EQ(a.connections->join_requests.peek().size(), 1u);
  ASSERT_TRUE(run_until([&] { return failed(b) != nullptr; }));
  EXPECT_EQ(failed(b)->failure, (JoinFailure{JoinCode::JoinExpired, "The request expired"}));
  EXPECT_TRUE(a.connections->join_requests.peek().empty());
  EXPECT_EQ(run(a.connections->request(1, true)).error().detail,
            "The join request expired or was withdrawn");
}

// Both Nodes announce and browse with this build's multicast DNS responder, kept on the loopback
// interface by their loopback binds. The ids carry a random tag, so another run of this test on
// the same computer is never the Node found.
TEST_F(QuicJoining, JoinsANodeFoundByMulticastDns) {
  if (!lan_discovery_factory()) GTEST_SKIP() << "this build has no LAN discovery";
  const std::string tag = base::random::hex_token128().substr(0, 8);
  QuicNode& a = start("alpha" + tag, lan_discovery_factory());
  QuicNode& b = start("bravo" + tag, lan_discovery_factory());

  ASSERT_TRUE(run_until([&] {
    for (const auto& n : b.connections->discovered.peek().nodes) {
      if (n.node_id == a.id) return true;
    }
    return false;
  })) << "bravo never saw alpha on the loopback interface";
  auto waiting = ask(b, DiscoveredTarget{a.id});
  ASSERT_TRUE(waiting) << waiting.error().detail;
  EXPECT_EQ(waiting->member, a.id);
  EXPECT_EQ(waiting->address, a.listen);
  const auto pending = a.connections->join_requests.peek();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].code, waiting->code);

  ASSERT_TRUE(run(a.connections->request(pending[0].id, true)));
  ASSERT_TRUE(run_until([&] {
    return std::holds_alternative<join_status::Joined>(b.connections->join_status.peek()) &&
           digests_equal(a, b);
  }));
}

}  // namespace
}  // namespace quillmere::mesh
