// The connection manager on the in-memory transport, in virtual time: links, one per pair,
// register synchronisation, dialing rhythm, removal and shutdown.
#include <gtest/gtest.h>

#include <algorithm>

#include "connections/handshake.hpp"
#include "connections/links.hpp"
#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;
using base::log::Level;

Peer peer(const std::string& id, std::uint16_t port) {
  return Peer{id, memory_identity(id), local(port), {}};
}

template <class E>
std::size_t count_events(const std::vector<MeshEvent>& events) {
  return std::count_if(events.begin(), events.end(),
                       [](const MeshEvent& e) { return std::holds_alternative<E>(e); });
}

std::size_t count_logs(const base::log::TestSink& sink, Level level, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) n += e.level == level && e.message == message;
  return n;
}

TEST(ConnectionManager, ThreeNodesLinkOncePerPairAndConverge) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002), peer("c", 7003)});
  for (auto id : {"a", "b", "c"}) mesh.start(id);

  ASSERT_TRUE(mesh.run_until([&] {
    return mesh.connected("a").size() == 2 && mesh.connected("b").size() == 2 &&
           mesh.connected("c").size() == 2;
  }));
  // The Node with the smaller NodeId dials; both ends agree on it.
  for (auto [x, y] : {std::pair{"a", "b"}, {"a", "c"}, {"b", "c"}}) {
    auto record = mesh.manager(y).info->get(x);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->dialed_by, x);
  }
  // Identical replicas: each side answers the other's digest with one empty final batch.
  ASSERT_TRUE(mesh.run_until([&] { return mesh.manager("c").caught_up.peek() == 2; }));

  write_screen(*mesh.node("a").replica, "a-1", "a", 0);
  write_screen(*mesh.node("b").replica, "b-1", "b", 600);
  write_screen(*mesh.node("c").replica, "c-1", "c", 1200);
  ASSERT_TRUE(mesh.run_until([&] { return mesh.converged(); }));
  EXPECT_EQ(mesh.node("b").replica->view()->topology.screens.size(), 3U);
  // Forwarded changes go out with `final` false: they never count as catching up.
  EXPECT_EQ(mesh.manager("c").caught_up.peek(), 2U);

  // Nothing links twice over a while.
  mesh.advance(10s);
  for (auto id : {"a", "b", "c"})
    EXPECT_EQ(count_events<mesh_event::Connected>(mesh.node(id).events), 2U) << id;
}

TEST(ConnectionManager, RestartedMemberIsRedialedAndCatchesUp) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002)});
  mesh.start("a");
  mesh.start("b");
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("a").size() == 1; }));

  base::log::TestSink sink;
  mesh.stop("b");
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("a").empty(); }));
  auto closed = sink.find(Level::Info, targets::manager, "member disconnected");
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].field("reason"), "Node stopped");

  write_screen(*mesh.node("a").replica, "a-1", "a", 0);
  mesh.advance(3s);
  mesh.start("b");
  ASSERT_TRUE(
      mesh.run_until([&] { return mesh.connected("a").size() == 1 && mesh.converged(); }, 10s));
  EXPECT_EQ(mesh.node("b").replica->view()->topology.screens.size(), 1U);
}

// Dial attempts of a member that never answers, by virtual time since start.
TEST(ConnectionManager, DialRhythm) {
  struct Case {
    const char* name;
    const char* own;
    const char* other;
    std::vector<std::pair<base::clock::Duration, std::size_t>> attempts_by;
  };
  const std::vector<Case> cases{
      {"smaller id dials at once and backs off",
       "a",
       "b",
       {{50ms, 1},
        {250ms, 1},
        {350ms, 2},
        {950ms, 3},
        {2150ms, 4},
        {4550ms, 5},
        {9350ms, 6},
        {14250ms, 6},
        {14350ms, 7},
        {19350ms, 8}}},
      {"larger id waits 3 s", "b", "a", {{2950ms, 0}, {3050ms, 1}, {3350ms, 2}, {3950ms, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMesh mesh;
    mesh.add_all({peer(c.own, 7001), peer(c.other, 7002)});
    base::log::TestSink sink;
    mesh.start(c.own);
    base::clock::Duration elapsed{};
    for (auto [at, expected] : c.attempts_by) {
      mesh.advance(at - elapsed);
      elapsed = at;
      EXPECT_EQ(count_logs(sink, Level::Debug, "dial failed"), expected)
          << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
    }
    mesh.stop(c.own);
  }
}

// What answers at b's address decides before any handshake: another member's certificate is
// refused and the next attempt follows the back-off; this Node's own certificate marks the address
// as reaching this Node, so it is not dialed again.
TEST(ConnectionManager, DialerChecksTheCertificateAtTheAddress) {
  struct Case {
    const char* name;
    transport::NodeIdentity answering;
    std::uint64_t code;
    std::string reason;
    std::size_t failures_by_10s;  // "dial failed" lines for b
    std::size_t self_reports;     // "this address reaches this Node itself" lines
  };
  const std::vector<Case> cases{
      {"another member's certificate", memory_identity("c"), 1,
       "The Node at 127.0.0.1:7002 did not present the certificate of b", 6, 0},
      {"this Node's own certificate", memory_identity("a"), 0, "This Node dialed itself", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMesh mesh;
    mesh.add_all({peer("a", 7001), peer("b", 7002), peer("c", 7003)});
    auto answering = *mesh.net.bind(c.answering, local(7002));
    mesh.extra_endpoints.push_back(answering);
    base::log::TestSink sink;
    mesh.start("a");
    auto accepted = mesh.run(answering->accept());
    ASSERT_TRUE(accepted);
    const transport::CloseInfo closed = mesh.run((*accepted)->closed());
    EXPECT_EQ(closed.origin, transport::CloseOrigin::Peer);
    EXPECT_EQ(closed.code, c.code);
    EXPECT_EQ(closed.reason, c.reason);

    mesh.advance(10s);
    std::size_t failures = 0;
    for (const auto& e : sink.find(Level::Debug, targets::dialing, "dial failed")) {
      if (e.field("peer") != "b") continue;
      ++failures;
      EXPECT_EQ(e.field("address"), "127.0.0.1:7002");
      EXPECT_EQ(e.field("reason"), c.reason);
    }
    EXPECT_EQ(failures, c.failures_by_10s);
    EXPECT_EQ(
        sink.find(Level::Info, targets::dialing, "this address reaches this Node itself").size(),
        c.self_reports);
    EXPECT_FALSE(mesh.connected("a").contains("b"));
  }
}

TEST(ConnectionManager, AddressesThatReachThisNodeAreNotDialed) {
  MemoryMesh mesh;
  // b's recorded addresses: this Node's own listen address, and an address that reaches this Node
  // without the address rule knowing it (as a forwarded port would).
  Peer a = peer("a", 7001);
  a.address = base::SocketAddr::v4({10, 9, 9, 9}, 7001);
  Peer b = peer("b", 7002);
  b.addresses = {base::SocketAddr::v4({127, 0, 0, 1}, 7001),
                 base::SocketAddr::v4({10, 9, 9, 9}, 7001)};
  mesh.add_all({a, b});
  base::log::TestSink sink;
  mesh.start("a");
  mesh.advance(20s);
  auto reached = sink.find(Level::Info, targets::dialing, "this address reaches this Node itself");
  ASSERT_EQ(reached.size(), 1U);
  EXPECT_EQ(reached[0].field("address"), "10.9.9.9:7001");
  EXPECT_EQ(count_logs(sink, Level::Debug, "dial failed"), 0U);

  // A changed address list is tried again, and the address is reported again.
  ASSERT_TRUE(
      mesh.node("a").replica->note_member_address("b", base::SocketAddr::v4({10, 9, 9, 8}, 7002)));
  mesh.advance(6s);
  EXPECT_EQ(
      sink.find(Level::Info, targets::dialing, "this address reaches this Node itself").size(), 2U);
  EXPECT_GE(count_logs(sink, Level::Debug, "dial failed"), 1U);
  mesh.stop("a");
}

TEST(ConnectionManager, RemovedMemberGetsItsRemovalThenIsDisconnected) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002), peer("c", 7003)});
  for (auto id : {"a", "b", "c"}) mesh.start(id);
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("c").size() == 2; }));

  base::log::TestSink sink;
  ASSERT_TRUE(mesh.node("a").replica->remove_member("c"));
  ASSERT_TRUE(mesh.run_until(
      [&] { return mesh.connected("c").empty() && mesh.connected("a").size() == 1; }));
  // The removal reached c before its links closed: c's replica took it and made c a Mesh of its
  // own.
  EXPECT_TRUE(sink.contains(Level::Warn, "quillmere_core::mesh::replica",
                            "this Node was removed from the Mesh"));
  EXPECT_EQ(find_member(*mesh.node("c").replica->view(), "a"), nullptr);
  auto dropped =
      sink.find(Level::Info, targets::manager, "disconnecting a Node that is no longer a member");
  EXPECT_TRUE(std::any_of(dropped.begin(), dropped.end(),
                          [](const base::log::Event& e) { return e.field("peer") == "c"; }));
  // It is not dialed again.
  mesh.advance(10s);
  EXPECT_EQ(mesh.connected("a"), (std::set<std::string>{"b"}));
}

// Changes that the manager's receiver lost are pushed again in full, so a member that lacks them
// converges even though it has nothing this Node lacks.
TEST(ConnectionManager, LaggingChangeReceiverStillConverges) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002)});
  mesh.start("a");
  mesh.start("b");
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("b").size() == 1 && mesh.converged(); }));

  base::log::TestSink sink;
  for (int i = 0; i < 300; ++i)
    write_screen(*mesh.node("a").replica, "a-" + std::to_string(i), "a", i * 600.0);
  ASSERT_TRUE(mesh.run_until([&] { return mesh.converged(); }, 5s));
  EXPECT_EQ(mesh.node("b").replica->view()->topology.screens.size(), 300U);
  auto lagged = sink.find(Level::Warn, targets::manager, "register forwarding fell behind");
  ASSERT_EQ(lagged.size(), 1U);
  EXPECT_EQ(lagged[0].field("missed"), "44");
}

TEST(ConnectionManager, ShutdownClosesEveryLinkWithNodeStopped) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002), peer("c", 7003), peer("d", 7004)});
  for (auto id : {"a", "b", "c", "d"}) mesh.start(id);
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("a").size() == 3; }));

  base::log::TestSink sink;
  const auto before = base::clock::Clock::now();
  mesh.stop("a");
  EXPECT_LE(base::clock::Clock::now() - before, 1100ms);
  EXPECT_EQ(sink.find(Level::Debug, targets::manager, "closed the connection").size(), 3U);
  EXPECT_EQ(count_logs(sink, Level::Info, "closed Mesh connections for Node shutdown"), 1U);
  ASSERT_TRUE(mesh.run_until([&] {
    return !mesh.connected("b").contains("a") && !mesh.connected("c").contains("a") &&
           !mesh.connected("d").contains("a");
  }));
  auto closed = sink.find(Level::Info, targets::manager, "member disconnected");
  ASSERT_EQ(closed.size(), 3U);
  for (const auto& e : closed) EXPECT_EQ(e.field("reason"), "Node stopped");
}

TEST(ConnectionManager, BlockedLinkStaysClosedUntilUnblocked) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002)});
  mesh.start("a");
  mesh.start("b");
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("a").size() == 1; }));

  base::log::TestSink sink;
  EXPECT_TRUE(mesh.run(mesh.manager("a").block_link("b", true)));
  EXPECT_TRUE(mesh.connected("a").empty());
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("b").empty(); }));
  auto closed = sink.find(Level::Info, targets::manager, "member disconnected");
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].field("reason"), "Session ended");
  mesh.advance(8s);  // b dials a after its 3 s wait and is refused
  EXPECT_TRUE(mesh.connected("a").empty());

  EXPECT_TRUE(mesh.run(mesh.manager("a").block_link("b", false)));
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("a").size() == 1; }, 200ms));
}

TEST(ConnectionManager, ArrangementRequestsAndReplies) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002), peer("c", 7003)});
  mesh.start("a");
  mesh.start("b");
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("a").size() == 1; }));

  // To a member: b's Node serves it and answers through MeshLinks.
  std::optional<ArrangeResult> answer;
  asio::co_spawn(
      mesh.io, mesh.manager("a").request("b", protocol::messages::ArrangeRequest{0, "b-1", 10, 20}),
      [&](std::exception_ptr, ArrangeResult r) { answer = std::move(r); });
  ASSERT_TRUE(mesh.run_until(
      [&] { return count_events<mesh_event::Request>(mesh.node("b").events) == 1; }));
  auto request = std::get<mesh_event::Request>(mesh.node("b").events.back());
  EXPECT_EQ(request.from, "a");
  EXPECT_EQ(request.request, 1U);
  EXPECT_EQ(request.arrangement.screen, "b-1");
  mesh.manager("b").mesh_links().respond("a", request.request,
                                         protocol::messages::arrange_outcome::Done{"placed"});
  ASSERT_TRUE(mesh.run_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_EQ(**answer, protocol::messages::ArrangeOutcome(
                          protocol::messages::arrange_outcome::Done{"placed"}));

  // To this Node itself: served the same way, without a link.
  answer.reset();
  asio::co_spawn(mesh.io,
                 mesh.manager("a").request("a", protocol::messages::ArrangeRequest{0, "a-1", 1, 2}),
                 [&](std::exception_ptr, ArrangeResult r) { answer = std::move(r); });
  ASSERT_TRUE(mesh.run_until(
      [&] { return count_events<mesh_event::Request>(mesh.node("a").events) == 1; }));
  auto own = std::get<mesh_event::Request>(mesh.node("a").events.back());
  EXPECT_EQ(own.from, "a");
  EXPECT_EQ(own.request, 2U);
  mesh.manager("a").mesh_links().respond("a", own.request,
                                         protocol::messages::arrange_outcome::Failed{"no"});
  ASSERT_TRUE(mesh.run_until([&] { return answer.has_value(); }));
  EXPECT_EQ(**answer,
            protocol::messages::ArrangeOutcome(protocol::messages::arrange_outcome::Failed{"no"}));

  // To a member without a link: at once, and the counter still moves.
  EXPECT_EQ(
      mesh.run(mesh.manager("a").request("c", protocol::messages::ArrangeRequest{})).error().text(),
      "c is not connected");
  mesh.stop("a");
  EXPECT_EQ(
      mesh.run(mesh.manager("b").request("a", protocol::messages::ArrangeRequest{})).error().text(),
      "a is not connected");
}

}  // namespace
}  // namespace quillmere::mesh
