// Links seen from outside: a hand-driven peer on the in-memory transport speaks the handshake to
// a manager, so refusals, the duplicate rule, message routing and stream limits show on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "connections/handshake.hpp"
#include "connections/links.hpp"
#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/protocol/frame.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;
using base::log::Level;

Peer peer(const std::string& id, std::uint16_t port) {
  return Peer{id, memory_identity(id), local(port), {}};
}

// A peer driven by the test: its own endpoint and one connection to a manager.
struct HandPeer {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<transport::Connection> connection;
  transport::BiStream stream;
};

HandPeer dial(MemoryMesh& mesh, const transport::NodeIdentity& identity, base::SocketAddr from,
              base::SocketAddr to) {
  HandPeer p;
  p.endpoint = *mesh.net.bind(identity, from);
  mesh.extra_endpoints.push_back(p.endpoint);
  auto connected = mesh.run(p.endpoint->connect(to));
  if (!connected) throw std::runtime_error(connected.error().text());
  p.connection = *connected;
  return p;
}

asio::awaitable<transport::Result<void>> open_and_send(HandPeer& p,
                                                       std::vector<std::uint8_t> frame) {
  auto opened = co_await p.connection->open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  p.stream = std::move(*opened);
  co_return co_await transport::streams::write_frame(*p.stream.send, frame);
}

std::vector<std::uint8_t> frame_of(const PeerMessage& m) { return *protocol::frame::encode(m); }

asio::awaitable<bool> send_message(HandPeer& p, PeerMessage m) {
  auto written = co_await transport::streams::write_message(*p.stream.send, m);
  co_return written.has_value();
}

asio::awaitable<bool> send_copy(std::shared_ptr<transport::Connection> connection) {
  protocol::messages::Copy copy;
  copy.owner = "x";
  const PeerMessage message(std::move(copy));
  auto sent = co_await transport::streams::send_copy(*connection, message);
  co_return sent.has_value();
}

TEST(ConnectionLinks, AcceptingSideRefusesWithTheHandshakeTexts) {
  struct Case {
    const char* name;
    transport::NodeIdentity identity;
    std::vector<std::uint8_t> frame;
    std::string reason;
    bool itself = false;  // this Node's own certificate: logged at DEBUG only
  };
  auto with_version = [](std::vector<std::uint8_t> f, std::uint8_t v) {
    f[4] = v;
    return f;
  };
  const auto b_identity = memory_identity("b");
  const std::vector<Case> cases{
      {"non-member", memory_identity("x"), frame_of(protocol::messages::Hello{"x"}),
       "x is not a member of this Mesh"},
      {"member with another certificate", memory_identity("impostor"),
       frame_of(protocol::messages::Hello{"b"}),
       "b presented a certificate that does not match its Membership entry"},
      {"this Node's own NodeId", memory_identity("x"), frame_of(protocol::messages::Hello{"a"}),
       "The other Node is also named a"},
      {"this Node itself", memory_identity("a"), frame_of(protocol::messages::Hello{"a"}),
       "The other Node is also named a", true},
      {"older protocol in the Hello", b_identity, frame_of(protocol::messages::Hello{"b", 20}),
       "Protocol version 20 is not supported; this Node uses version 21. Update Quillmere on every "
       "Node."},
      {"newer frame", b_identity, with_version(frame_of(protocol::messages::Hello{"b"}), 22),
       "Protocol version 22 is not supported; this Node uses version 21. Update Quillmere on every "
       "Node."},
      {"no certificate", transport::NodeIdentity{}, frame_of(protocol::messages::Hello{"b"}),
       "b presented no certificate"},
      {"join request without certificate", transport::NodeIdentity{},
       frame_of(protocol::messages::JoinRequest{"newpc", "New PC", std::nullopt, std::nullopt}),
       "newpc presented no certificate"},
      {"not a Hello", b_identity, frame_of(protocol::messages::Focus{}), "Expected a Hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMesh mesh;
    mesh.add_all({peer("a", 7001), peer("b", 7002)});
    mesh.start("a");
    base::log::TestSink sink;
    HandPeer hand = dial(mesh, c.identity, local(7100), local(7001));
    // A Copy stream sent before the Hello is never read: the peer is not admitted.
    EXPECT_TRUE(mesh.run(send_copy(hand.connection)));
    EXPECT_TRUE(mesh.run(open_and_send(hand, c.frame)));
    // Nor is a message that follows the refused opening (the write may already fail).
    (void)mesh.run(send_message(hand, protocol::messages::Focus{}));
    const transport::CloseInfo closed = mesh.run(hand.connection->closed());
    EXPECT_EQ(closed.origin, transport::CloseOrigin::Peer);
    EXPECT_EQ(closed.code, 1U);
    EXPECT_EQ(closed.reason, c.reason);
    const Level level = c.itself ? Level::Debug : Level::Warn;
    const char* logged = c.itself ? "this Node reached itself" : "refused an incoming connection";
    const char* not_logged =
        c.itself ? "refused an incoming connection" : "this Node reached itself";
    auto refused = sink.find(level, targets::manager, logged);
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].field("reason"), c.reason);
    EXPECT_EQ(refused[0].field("address"), "127.0.0.1:7100");
    EXPECT_TRUE(sink.find(Level::Warn, targets::manager, not_logged).empty());
    EXPECT_TRUE(sink.find(Level::Debug, targets::manager, not_logged).empty());
    mesh.advance(1s);
    EXPECT_TRUE(mesh.node("a").events.empty());
    EXPECT_TRUE(mesh.connected("a").empty());
  }
}

// The handshake admitted b, but b was removed before the manager installed the link: the manager
// checks membership again and refuses without a session, a log line or a message let through.
TEST(ConnectionLinks, MemberRemovedAfterItsHandshakeIsRefused) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002), peer("c", 7003)});
  mesh.start("a");
  base::log::TestSink sink;
  HandPeer hand = dial(mesh, memory_identity("b"), local(7002), local(7001));
  std::shared_ptr<Replica> replica = mesh.node("a").replica;
  auto admitted =
      mesh.run([](HandPeer& p, std::shared_ptr<Replica> replica) -> asio::awaitable<bool> {
        auto opened = co_await p.connection->open_bi();
        if (!opened) co_return false;
        p.stream = std::move(*opened);
        auto hello = frame_of(protocol::messages::Hello{"b"});
        auto sent = co_await transport::streams::write_frame(*p.stream.send, hello);
        if (!sent) co_return false;
        auto focus = frame_of(protocol::messages::Focus{});
        auto queued = co_await transport::streams::write_frame(*p.stream.send, focus);
        if (!queued) co_return false;
        // a's Hello means its handshake judged b a member; the link is on its way to the manager.
        auto answer = co_await transport::streams::read_message(*p.stream.recv);
        if (!answer) co_return false;
        auto removed = replica->remove_member("b");
        co_return removed.has_value();
      }(hand, replica));
  ASSERT_TRUE(admitted);
  const transport::CloseInfo closed = mesh.run(hand.connection->closed());
  EXPECT_EQ(closed.origin, transport::CloseOrigin::Peer);
  EXPECT_EQ(closed.code, 1U);
  EXPECT_EQ(closed.reason, "Not a member of this Mesh");
  mesh.advance(1s);
  EXPECT_TRUE(mesh.node("a").events.empty());
  EXPECT_TRUE(mesh.connected("a").empty());
  EXPECT_FALSE(sink.contains(Level::Info, targets::manager, "member connected"));
  EXPECT_FALSE(sink.contains(Level::Warn, targets::manager, "refused an incoming connection"));

  // The refused link took no link id: the next one is routed like the first (its events are not
  // mistaken for a stale link's), and c's messages arrive.
  HandPeer other = dial(mesh, memory_identity("c"), local(7003), local(7001));
  EXPECT_TRUE(mesh.run(open_and_send(other, frame_of(protocol::messages::Hello{"c"}))));
  ASSERT_TRUE(mesh.run(transport::streams::read_message(*other.stream.recv)));
  EXPECT_TRUE(mesh.run(send_message(other, protocol::messages::Focus{})));
  ASSERT_TRUE(mesh.run_until([&] {
    return std::any_of(
        mesh.node("a").events.begin(), mesh.node("a").events.end(),
        [](const MeshEvent& e) { return std::holds_alternative<mesh_event::Message>(e); });
  }));
}

TEST(ConnectionLinks, SilentPeerIsRefusedAfterTenSeconds) {
  MemoryMesh mesh;
  mesh.add_all({peer("a", 7001), peer("b", 7002)});
  mesh.start("a");
  base::log::TestSink sink;
  HandPeer hand = dial(mesh, memory_identity("b"), local(7100), local(7001));
  mesh.advance(9900ms);
  EXPECT_FALSE(hand.connection->close_reason());
  mesh.advance(200ms);
  auto closed = hand.connection->close_reason();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1U);
  EXPECT_EQ(closed->reason, "The handshake timed out");
  EXPECT_TRUE(sink.contains(Level::Warn, targets::manager, "refused an incoming connection"));
}

TEST(ConnectionLinks, DialingSideJudgesTheAcceptorsAnswer) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(transport::BiStream&, transport::Connection&)> acceptor;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"join request instead of a Hello",
       [](transport::BiStream& s, transport::Connection&) -> asio::awaitable<void> {
         const PeerMessage m(protocol::messages::JoinRequest{"b", "B", std::nullopt, std::nullopt});
         auto written = co_await transport::streams::write_message(*s.send, m);
         (void)written;
       },
       "Expected a Hello"},
      {"refusal",
       [](transport::BiStream&, transport::Connection& c) -> asio::awaitable<void> {
         c.close(1, "a is not a member of this Mesh");
         co_return;
       },
       "The other Node closed the connection: a is not a member of this Mesh"},
      {"another member's Hello",
       [](transport::BiStream& s, transport::Connection&) -> asio::awaitable<void> {
         const PeerMessage m(protocol::messages::Hello{"c"});
         auto written = co_await transport::streams::write_message(*s.send, m);
         (void)written;
       },
       "c presented a certificate that does not match its Membership entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMesh mesh;
    mesh.add_all({peer("a", 7001), peer("b", 7002), peer("c", 7003)});
    auto dialer = *mesh.net.bind(memory_identity("a"), local(7001));
    auto acceptor = *mesh.net.bind(memory_identity("b"), local(7002));
    auto connection = *mesh.run(dialer->connect(local(7002)));
    std::optional<handshake::Outcome> outcome;
    asio::co_spawn(
        mesh.io,
        handshake::perform(connection, handshake::Side::Dialing, "a", mesh.node("a").replica),
        [&](std::exception_ptr, handshake::Outcome o) { outcome = std::move(o); });
    std::shared_ptr<transport::Connection> accepted;
    transport::BiStream stream;
    mesh.run([](std::shared_ptr<transport::Endpoint> ep, const Case& c,
                std::shared_ptr<transport::Connection>& kept,
                transport::BiStream& s) -> asio::awaitable<void> {
      auto accepted = co_await ep->accept();
      kept = *accepted;
      auto opened = co_await kept->accept_bi();
      s = std::move(*opened);
      auto hello = co_await transport::streams::read_message(*s.recv);
      (void)hello;
      co_await c.acceptor(s, *kept);
    }(acceptor, c, accepted, stream));
    ASSERT_TRUE(mesh.run_until([&] { return outcome.has_value(); }));
    auto* failed = std::get_if<handshake::Failed>(&*outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, c.failure);
  }
}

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
