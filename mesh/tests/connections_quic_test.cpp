// Nodes over real QUIC on 127.0.0.1: three Nodes link once per pair, converge, a member stopped
// and started again is linked anew, strangers are refused, and a member that stops reading is
// dropped by the writer's time limit.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <future>
#include <thread>

#include "connections_test_support.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/transport/quic_endpoint.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;

// Runs the io_context on two threads for the test's lifetime.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value));
      }
    });
    if (future.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("the coroutine did not finish");
    return future.get();
  }
  void run(asio::awaitable<void> work) {
    run([](asio::awaitable<void> w) -> asio::awaitable<bool> {
      co_await std::move(w);
      co_return true;
    }(std::move(work)));
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct QuicNode {
  std::string id;
  transport::NodeIdentity identity;
  SocketAddr address;
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<Replica> replica;
  std::optional<Connections> connections;
};

std::shared_ptr<transport::Endpoint> bind(Runtime& rt, const transport::NodeIdentity& identity,
                                          SocketAddr at) {
  // A port given up a moment ago may still be held while its last connections finish.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto bound = endpoint::bind(rt.io.get_executor(), identity, at);
    if (bound) return bound->endpoint;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("could not bind");
}

void start(Runtime& rt, QuicNode& n) {
  n.connections.emplace(ConnectionManager::start(ManagerStart{
      rt.io.get_executor(), n.endpoint, fingerprint_of(n.identity), n.endpoint->local_address(),
      n.replica, [] { return std::vector<SocketAddr>{}; }}));
}

void stop(Runtime& rt, QuicNode& n) {
  rt.run(n.connections->shutdown());
  n.connections.reset();
  n.endpoint.reset();
}

TEST(ConnectionsQuic, ThreeNodesLinkConvergeAndRecover) {
  Runtime rt;
  std::vector<QuicNode> nodes(3);
  std::vector<Peer> peers;
  const char* ids[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    nodes[i].id = ids[i];
    nodes[i].identity = *endpoint::create_identity();
    nodes[i].endpoint = bind(rt, nodes[i].identity, local(0));
    nodes[i].address = nodes[i].endpoint->local_address();
    peers.push_back(Peer{nodes[i].id, nodes[i].identity, nodes[i].address, {}});
  }
  const RegisterMap map = members_map(peers);
  for (auto& n : nodes) n.replica = std::make_shared<Replica>(n.id, std::nullopt, 1, map);
  log::TestSink sink;
  for (auto& n : nodes) start(rt, n);

  auto all_linked = [&] {
    for (auto& n : nodes) {
      if (!n.connections || n.connections->connected.peek().size() != 2) return false;
    }
    return true;
  };
  auto converged = [&] {
    const auto first = nodes[0].replica->digest();
    return nodes[1].replica->digest() == first && nodes[2].replica->digest() == first;
  };
  ASSERT_TRUE(eventually(all_linked));
  // One link per pair, the one the smaller NodeId dialed.
  for (auto [x, y] : {std::pair{0, 1}, {0, 2}, {1, 2}}) {
    auto record = *nodes[y].connections->info->get(nodes[x].id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dialed_by, nodes[x].id);
  }

  write_screen(*nodes[0].replica, "a-1", "a", 0);
  write_screen(*nodes[1].replica, "b-1", "b", 600);
  write_screen(*nodes[2].replica, "c-1", "c", 1200);
  ASSERT_TRUE(eventually(converged));

  // c stops; the others lose it with "Node stopped", go on changing, and re-dial c once it is back.
  stop(rt, nodes[2]);
  ASSERT_TRUE(eventually([&] {
    return nodes[0].connections->connected.peek().size() == 1 &&
           nodes[1].connections->connected.peek().size() == 1;
  }));
  write_screen(*nodes[0].replica, "a-2", "a", 1800);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few failed dials with back-off
  nodes[2].endpoint = bind(rt, nodes[2].identity, nodes[2].address);
  start(rt, nodes[2]);
  ASSERT_TRUE(eventually(all_linked));
  ASSERT_TRUE(eventually(converged));
  EXPECT_EQ(nodes[2].replica->view()->topology.screens.size(), 4U);
  bool stopped_reason = false;
  for (const auto& e : sink.find(log::Level::Info, targets::manager, "member disconnected")) {
    stopped_reason = stopped_reason || e.field("reason") == "Node stopped";
  }
  EXPECT_TRUE(stopped_reason);

  // Strangers: a computer that is not a member, and one that claims a member's NodeId with its own
  // certificate. Both are refused once and see the reason.
  struct Case {
    std::string claims;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"x", "x is not a member of this Mesh"},
      {"b", "b presented a certificate that does not match its Membership entry"}};
  auto stranger_replica = std::make_shared<Replica>("x", std::nullopt, 0, RegisterMap{});
  for (const Case& c : cases) {
    sink.clear();
    auto stranger = bind(rt, *endpoint::create_identity(), local(0));
    auto connection = rt.run(endpoint::connect(*stranger, nodes[0].address));
    ASSERT_TRUE(connection);
    auto outcome = rt.run(
        handshake::perform(*connection, handshake::Side::Dialing, c.claims, stranger_replica));
    auto* failed = std::get_if<handshake::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "The other Node closed the connection: " + c.refusal);
    auto refused = sink.find(log::Level::Warn, targets::manager, "refused an incoming connection");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].field("reason"), c.refusal);
    stranger->close(0, "done");
  }
  EXPECT_EQ(nodes[0].connections->connected.peek(), (std::set<std::string>{"b", "c"}));

  for (auto& n : nodes) stop(rt, n);
}

// A member that completes the handshake and then reads nothing from its link: once the stream
// window is full the Node's link writer cannot finish a write within its 3 s limit, and the Node
// drops the link with "Could not send" instead of buffering for the stuck member.
TEST(ConnectionsQuic, MemberThatStopsReadingIsDroppedWithCouldNotSend) {
  Runtime rt;
  // "a" is driven by hand; as the smaller NodeId it dials, so "b" never dials it back.
  QuicNode a{"a", *endpoint::create_identity(), {}, {}, {}, {}};
  QuicNode b{"b", *endpoint::create_identity(), {}, {}, {}, {}};
  for (QuicNode* n : {&a, &b}) {
    n->endpoint = bind(rt, n->identity, local(0));
    n->address = n->endpoint->local_address();
  }
  const RegisterMap map =
      members_map({Peer{a.id, a.identity, a.address, {}}, Peer{b.id, b.identity, b.address, {}}});
  a.replica = std::make_shared<Replica>(a.id, std::nullopt, 1, map);
  b.replica = std::make_shared<Replica>(b.id, std::nullopt, 1, map);
  log::TestSink sink;
  start(rt, b);

  std::optional<transport::Result<std::shared_ptr<transport::Connection>>> dialed;
  std::optional<handshake::Outcome> handshaken;
  // Checked in a function of its own, so that a failed assertion still reaches the clean-up.
  [&] {
    auto& connection = dialed.emplace(rt.run(endpoint::connect(*a.endpoint, b.address)));
    ASSERT_TRUE(connection);
    auto& outcome = handshaken.emplace(
        rt.run(handshake::perform(*connection, handshake::Side::Dialing, a.id, a.replica)));
    auto* admitted = std::get_if<handshake::Admitted>(&outcome);
    ASSERT_NE(admitted, nullptr);
    ASSERT_TRUE(
        eventually([&] { return b.connections->connected.peek() == std::set<std::string>{"a"}; }));

    // b sends a 2 MiB, more than one stream window (but less than a sender that ignored the window
    // would take without blocking); a never reads it.
    const auto started = std::chrono::steady_clock::now();
    const auto links = b.connections->mesh_links();
    for (std::uint64_t i = 1; i <= 128; ++i) {
      EXPECT_TRUE(links.send_to("a", messages::CopyOwner{i, std::string(16 * 1024, 'x')}));
    }
    ASSERT_TRUE(eventually([&] { return (*connection)->close_reason().has_value(); },
                           std::chrono::seconds(15)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_EQ(*(*connection)->close_reason(),
              (transport::CloseInfo{transport::CloseOrigin::Peer, close_ordinary,
                                    std::string(could_not_send_reason)}));
    ASSERT_TRUE(eventually([&] { return b.connections->connected.peek().empty(); }));
    auto dropped = sink.find(log::Level::Info, targets::manager, "member disconnected");
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0].field("peer"), "a");
    EXPECT_EQ(dropped[0].field("reason"), could_not_send_reason);
  }();

  handshaken.reset();
  dialed.reset();
  a.endpoint->close(0, "done");
  stop(rt, b);
}

}  // namespace
}  // namespace quillmere::mesh
