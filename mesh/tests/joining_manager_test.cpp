// The join commands through the connection manager on the in-memory transport, in virtual time,
// with LAN discovery on an in-memory bus.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "joining_fixture.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/testing/fake_mdns_bus.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;

struct ManagedNode {
  std::string id;
  transport::NodeIdentity identity;
  transport::endpoint::Fingerprint fingerprint;
  base::SocketAddr address;
  std::shared_ptr<Replica> replica;
  std::optional<Connections> connections;
};

class ManagedJoining : public ::testing::Test {
 public:
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  transport::testing::MemoryNetwork net;
  FakeMdnsBus bus;
  std::vector<std::unique_ptr<ManagedNode>> nodes;

  void TearDown() override {
    for (auto& n : nodes) {
      if (n->connections) run(n->connections->shutdown());
    }
  }

  ManagedNode& start(std::string id, std::uint16_t port, bool discovery) {
    auto node = std::make_unique<ManagedNode>();
    node->id = id;
    node->identity = fake_identity(id);
    node->fingerprint = transport::endpoint::Fingerprint::of_certificate(node->identity.cert_der);
    node->address = loopback(port);
    node->replica = std::make_shared<Replica>(id, std::nullopt, 0, RegisterMap{});
    if (!node->replica->ensure_own_member(node->fingerprint.bytes))
      throw std::runtime_error("own member");
    auto bound = net.bind(node->identity, node->address);
    if (!bound) throw std::runtime_error(bound.error().text());
    ManagerStart start{io.get_executor(), *bound,
                       node->fingerprint, node->address,
                       node->replica,     [] { return std::vector<base::SocketAddr>{}; }};
    if (discovery) start.discovery = bus.factory();
    start.resolver = [](std::string host, std::uint16_t port)
        -> asio::awaitable<std::expected<std::vector<base::SocketAddr>, ResolveError>> {
      auto address = base::SocketAddr::parse(host + ":" + std::to_string(port));
      if (!address)
        co_return std::unexpected(
            ResolveError{ResolveError::Kind::NotFound, "Name or service not known"});
      co_return std::vector<base::SocketAddr>{*address};
    };
    node->connections.emplace(ConnectionManager::start(std::move(start)));
    nodes.push_back(std::move(node));
    return *nodes.back();
  }

  bool run_until(const std::function<bool()>& done, base::clock::Duration limit = 30s) {
    const auto end = base::clock::Clock::now() + limit;
    base::clock::run_ready(io);
    while (!done()) {
      if (base::clock::Clock::now() >= end) return false;
      base::clock::advance(io, 10ms);
    }
    return true;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    if (!run_until([&] { return result.has_value(); }))
      throw std::runtime_error("the coroutine did not finish");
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

  static JoinStatus status(ManagedNode& n) { return n.connections->join_status.peek(); }
};

TEST_F(ManagedJoining, JoinsADiscoveredNodeAndLetsAnotherRequestExpire) {
  ManagedNode& a = start("alpha", 5000, true);
  ManagedNode& b = start("bravo", 5001, true);
  ManagedNode& c = start("charlie", 5002, false);

  ASSERT_TRUE(run_until([&] { return !b.connections->discovered.peek().nodes.empty(); }));
  const DiscoveredNodes found = b.connections->discovered.peek();
  EXPECT_TRUE(found.active);
  EXPECT_EQ(found.nodes.at(0).node_id, "alpha");
  EXPECT_EQ(found.nodes.at(0).addresses, std::vector<base::SocketAddr>{a.address});
  auto waiting = run(b.connections->join_mesh(DiscoveredTarget{"alpha"}));
  ASSERT_TRUE(waiting) << waiting.error().detail;
  EXPECT_EQ(waiting->address, a.address);
  const auto pending = a.connections->join_requests.peek();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].code, waiting->code);
  ASSERT_TRUE(run(a.connections->request(pending[0].id, true)));
  ASSERT_TRUE(run_until([&] {
    return std::holds_alternative<join_status::Joined>(status(b)) &&
           a.replica->digest() == b.replica->digest();
  }));

  // A request that nobody decides ends after 120 s on both sides.
  auto asked = run(c.connections->join_mesh(JoinAddress{"127.0.0.1", 5000}));
  ASSERT_TRUE(asked) << asked.error().detail;
  ASSERT_EQ(a.connections->join_requests.peek().size(), 1u);
  base::clock::advance(io, 119s);
  EXPECT_EQ(a.connections->join_requests.peek().size(), 1u);
  ASSERT_TRUE(
      run_until([&] { return std::holds_alternative<join_status::Failed>(status(c)); }, 2s));
  EXPECT_EQ(std::get<join_status::Failed>(status(c)).failure,
            (JoinFailure{JoinCode::JoinExpired, "The request expired"}));
  EXPECT_TRUE(a.connections->join_requests.peek().empty());

  // Without discovery the discovered Node is no longer visible.
  ASSERT_TRUE(run(c.connections->set_discovery(nullptr)));
  EXPECT_EQ(run(c.connections->join_mesh(DiscoveredTarget{"alpha"})).error(),
            (JoinFailure{JoinCode::DiscoveryLost, "alpha is no longer visible on the LAN"}));
  // B is a member of a Mesh with others now.
  EXPECT_EQ(run(b.connections->join_mesh(JoinAddress{"127.0.0.1", 5002})).error().code,
            JoinCode::AlreadyInMesh);
}

TEST_F(ManagedJoining, AJoinerThatPlacedItselfOnTheGroupsScreenMovesClearOfIt) {
  ManagedNode& a = start("alpha", 5000, false);
  ManagedNode& b = start("bravo", 5001, false);
  // As the Node runtime does: each Node gives itself its default Screen, at the same place while
  // alone, and again whenever its view shows none of its own (as after the join took the Group's
  // registers in place of its own).
  std::vector<base::async::Task> placing;
  for (ManagedNode* n : {&a, &b}) {
    ASSERT_TRUE(n->replica->place_own_screens(n->id));
    placing.push_back(base::async::spawn(
        io, "placement",
        [](std::shared_ptr<Replica> replica, std::string id) -> asio::awaitable<void> {
          auto views = replica->subscribe();
          while (true) {
            auto changing = views.changed();
            auto changed = co_await std::move(changing);
            if (!changed) co_return;
            (void)replica->place_own_screens(id);
          }
        }(n->replica, n->id)));
  }
  auto waiting = run(b.connections->join_mesh(JoinAddress{"127.0.0.1", 5000}));
  ASSERT_TRUE(waiting) << waiting.error().detail;
  const auto pending = a.connections->join_requests.peek();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(run(a.connections->request(pending[0].id, true)));
  const auto screens_of = [](ManagedNode& n) { return n.replica->view()->topology.screens; };
  ASSERT_TRUE(run_until([&] {
    return std::holds_alternative<join_status::Joined>(status(b)) &&
           a.replica->digest() == b.replica->digest() && screens_of(a).size() == 2;
  }));
  for (ManagedNode* n : {&a, &b}) {
    const auto screens = screens_of(*n);
    ASSERT_EQ(screens.size(), 2u);
    const domain::Screen& p = screens[0];
    const domain::Screen& q = screens[1];
    const bool overlap =
        p.x < q.x + q.width && q.x < p.x + p.width && p.y < q.y + q.height && q.y < p.y + p.height;
    EXPECT_FALSE(overlap) << n->id << ": " << p.x << "," << p.y << " and " << q.x << "," << q.y;
  }
  EXPECT_EQ(a.replica->view()->topology.screen("alpha-screen")->x, 40);
  EXPECT_EQ(a.replica->view()->topology.screen("bravo-screen")->x, 720);
  for (auto& t : placing) t.abort();
}

TEST_F(ManagedJoining, CommandsAfterTheManagerStoppedReportTheNodeStopped) {
  ManagedNode& a = start("alpha", 5000, false);
  run(a.connections->shutdown());
  EXPECT_EQ(run(a.connections->request(1, true)).error().detail, "The Node stopped");
  EXPECT_EQ(run(a.connections->leave_mesh()).error().text(), "The Node stopped");
  a.connections.reset();
}

}  // namespace
}  // namespace quillmere::mesh
