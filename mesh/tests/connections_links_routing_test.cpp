// Links seen from outside, once the handshake is done: the duplicate rule, message routing to the
// Node and the stream limits show on the wire of a hand-driven peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "connections/links.hpp"
#include "connections/log_targets.hpp"
#include "hand_peer.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;
using base::log::Level;

TEST(ConnectionLinks, OneLinkPerPairByTheSmallerNodeIdRule) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002)});
  mesh.start("a");
  mesh.start("b");
  ASSERT_TRUE(mesh.run_until(
      [&] { return mesh.connected("a").size() == 1 && mesh.connected("b").size() == 1; }));

  // A second connection that b dials to a: a keeps the one a dialed.
  {
    base::log::TestSink sink;
    HandPeer hand = dial(mesh, memory_identity("b"), local(7102), local(7001));
    EXPECT_TRUE(mesh.run(open_and_send(hand, frame_of(protocol::messages::Hello{"b"}))));
    const auto closed = mesh.run(hand.connection->closed());
    EXPECT_EQ(closed.code, 0U);
    EXPECT_EQ(closed.reason, "Duplicate connection");
    EXPECT_TRUE(sink.contains(Level::Debug, targets::manager,
                              "kept the connection the smaller NodeId dialed"));
    EXPECT_EQ(mesh.connected("a"), (std::set<std::string>{"b"}));
  }
  // A newer connection that a dials to b replaces the older one a dialed; it is announced again
  // and starts with this Node's digest.
  {
    base::log::TestSink sink;
    HandPeer hand = dial(mesh, memory_identity("a"), local(7101), local(7002));
    EXPECT_TRUE(mesh.run(open_and_send(hand, frame_of(protocol::messages::Hello{"a"}))));
    auto hello = mesh.run(transport::streams::read_message(*hand.stream.recv));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->index(), 0);
    auto first = mesh.run(transport::streams::read_message(*hand.stream.recv));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index(), 1) << first->kind_name();
    EXPECT_TRUE(sink.contains(Level::Debug, targets::manager, "replaced a duplicate connection"));
    EXPECT_EQ(std::count_if(mesh.node("b").events.begin(), mesh.node("b").events.end(),
                            [](const MeshEvent& e) {
                              return std::holds_alternative<mesh_event::Connected>(e);
                            }),
              2);
    EXPECT_EQ(mesh.connected("b"), (std::set<std::string>{"a"}));
    // The replaced link's end is stale on b: it neither ends b's session nor is logged there. (a
    // itself loses its side of that link and dials b again, which replaces the hand-driven link.)
    mesh.advance(1s);
    for (const auto& e : sink.find(Level::Info, targets::manager, "member disconnected")) {
      EXPECT_NE(e.field("peer"), "a");
    }
    EXPECT_EQ(std::count_if(mesh.node("b").events.begin(), mesh.node("b").events.end(),
                            [](const MeshEvent& e) {
                              return std::holds_alternative<mesh_event::Disconnected>(e);
                            }),
              0);
    EXPECT_EQ(mesh.connected("b"), (std::set<std::string>{"a"}));
  }
}

TEST(ConnectionLinks, MessagesReachTheNodeInOrderAndLimitsEndTheLink) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002)});
  mesh.start("a");
  HandPeer hand = dial(mesh, memory_identity("b"), local(7002), local(7001));
  EXPECT_TRUE(mesh.run(open_and_send(hand, frame_of(protocol::messages::Hello{"b"}))));
  ASSERT_TRUE(mesh.run(transport::streams::read_message(*hand.stream.recv)));  // a's Hello
  auto digest = mesh.run(transport::streams::read_message(*hand.stream.recv));
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->index(), 1);

  const std::vector<PeerMessage> sent{protocol::messages::Hello{"b"}, protocol::messages::Focus{},
                                      protocol::messages::NativeHop{"s", 1, 2},
                                      protocol::messages::CrossingEnded{7}};
  mesh.run([](HandPeer& p, const std::vector<PeerMessage>& list) -> asio::awaitable<void> {
    for (const auto& m : list) {
      auto written = co_await transport::streams::write_message(*p.stream.send, m);
      (void)written;
    }
  }(hand, sent));
  EXPECT_TRUE(mesh.run(send_copy(hand.connection)));
  mesh.advance(100ms);

  std::vector<std::uint8_t> kinds;
  bool copied = false;
  for (const auto& e : mesh.node("a").events) {
    if (auto* m = std::get_if<mesh_event::Message>(&e)) kinds.push_back(m->message.index());
    if (auto* c = std::get_if<mesh_event::Copy>(&e))
      copied = c->from == "b" && c->copy.owner == "x";
  }
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{3, 17, 32}));
  EXPECT_TRUE(copied);

  // A frame header announcing more than 1,048,576 bytes ends the link.
  base::log::TestSink sink;
  const std::vector<std::uint8_t> too_long{0x00, 0x10, 0x00, 0x01};
  mesh.run(hand.stream.send->write_all(too_long));
  ASSERT_TRUE(mesh.run_until([&] { return mesh.connected("a").empty(); }));
  auto closed = sink.find(Level::Info, targets::manager, "member disconnected");
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_NE(closed[0].field("reason")->find("frame too large"), std::string::npos)
      << *closed[0].field("reason");
}

// The reader hands the Node's messages over itself, but never ahead of what it gave the manager
// before them: an arrangement request (which the manager turns into a Request event) keeps its
// place among the Focus, NativeHop and CrossingEnded around it, and a Registers is merged before
// the message after it reaches the Node.
TEST(ConnectionLinks, TheNodesMessagesKeepTheirOrderAroundWhatTheManagerHandles) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002)});
  mesh.start("a");
  HandPeer hand = dial(mesh, memory_identity("b"), local(7002), local(7001));
  EXPECT_TRUE(mesh.run(open_and_send(hand, frame_of(protocol::messages::Hello{"b"}))));
  ASSERT_TRUE(mesh.run(transport::streams::read_message(*hand.stream.recv)));  // a's Hello
  ASSERT_TRUE(mesh.run(transport::streams::read_message(*hand.stream.recv)));  // a's digest
  mesh.advance(100ms);
  mesh.node("a").events.clear();

  // What the Node sees of b's screen when each of b's messages reaches it.
  std::vector<std::pair<std::size_t, bool>> seen;  // kind, b's screen known
  auto& a = mesh.node("a");
  asio::co_spawn(
      mesh.io,
      [&]() -> asio::awaitable<void> {
        while (seen.size() < 5) {
          auto next = a.connections->events.recv();
          auto event = co_await std::move(next);
          if (!event) co_return;
          if (auto* m = std::get_if<mesh_event::Message>(&*event)) {
            seen.emplace_back(m->message.index(),
                              a.replica->view()->topology.screen("b-1") != nullptr);
          } else if (std::holds_alternative<mesh_event::Request>(*event)) {
            seen.emplace_back(15, false);
          }
        }
      },
      asio::detached);

  Replica b_side("b", std::nullopt, 1, register_map(*a.replica));
  write_screen(b_side, "b-1", "b", 600);
  const std::vector<PeerMessage> sent{
      protocol::messages::Focus{},
      protocol::messages::ArrangeRequest{1, "a-1", 0, 0},
      protocol::messages::NativeHop{"s", 1, 2},
      protocol::messages::Registers{b_side.registers_newer_than(RegisterDigest{}), true},
      protocol::messages::CrossingEnded{7},
      protocol::messages::Focus{}};
  mesh.run([](HandPeer& p, const std::vector<PeerMessage>& list) -> asio::awaitable<void> {
    transport::streams::MessageBatch batch;
    for (const auto& m : list) (void)batch.add(m);
    auto written = co_await transport::streams::write_batch(*p.stream.send, batch);
    (void)written;
  }(hand, sent));
  mesh.advance(100ms);

  std::vector<std::size_t> kinds;
  for (const auto& [kind, known] : seen) kinds.push_back(kind);
  EXPECT_EQ(kinds, (std::vector<std::size_t>{3, 15, 17, 32, 3}));
  ASSERT_EQ(seen.size(), 5U);
  EXPECT_FALSE(seen[0].second);
  EXPECT_TRUE(seen[3].second);  // CrossingEnded came after the Registers
  EXPECT_TRUE(seen[4].second);
}

}  // namespace
}  // namespace quillmere::mesh
