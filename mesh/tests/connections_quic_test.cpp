// Nodes over real QUIC on 127.0.0.1: three Nodes link once per pair, converge, a member stopped
// and started again is linked anew, strangers are refused, and a member that stops reading is
// dropped by the writer's time limit.
#include <gtest/gtest.h>

#include "connections/handshake.hpp"
#include "connections/links.hpp"
#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/quic_nodes.hpp"
#include "quillmere/transport/quic_endpoint.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;

TEST(ConnectionsQuic, ThreeNodesLinkConvergeAndRecover) {
  ThreadPool rt;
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
  // c comes back only after the others have failed to dial it a few times, with back-off.
  ASSERT_TRUE(eventually([&] {
    int failed = 0;
    for (const auto& e : sink.find(log::Level::Debug, targets::dialing, "dial failed"))
      failed += e.field("peer") == "c";
    return failed >= 2;
  }));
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
  ThreadPool rt;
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
