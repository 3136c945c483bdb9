// Links seen from outside: a hand-driven peer on the in-memory transport speaks the handshake to
// a manager, so its refusals and the dialing side's judgement show on the wire.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "connections/handshake.hpp"
#include "connections/log_targets.hpp"
#include "hand_peer.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;
using base::log::Level;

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

}  // namespace
}  // namespace quillmere::mesh
