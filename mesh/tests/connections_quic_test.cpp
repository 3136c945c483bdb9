// Nodes over real QUIC on 127.0.0.1: three Nodes link once per pair, converge, a member stopped
// and started again is linked anew, strangers are refused, and a member that stops reading is
// dropped by the writer's time limit.
#include <gtest/gtest.h>

#include <thread>

#include "connections/handshake.hpp"
#include "connections/links.hpp"
#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/large_copy_limit.hpp"
#include "quillmere/mesh/testing/quic_nodes.hpp"
#include "quillmere/protocol/frame.hpp"
#include "quillmere/transport/quic_endpoint.hpp"
#include "quillmere/transport/streams.hpp"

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
    nodes[i].identity = *transport::endpoint::create_identity();
    nodes[i].endpoint = bind(rt, nodes[i].identity, local(0));
    nodes[i].address = nodes[i].endpoint->local_address();
    peers.push_back(Peer{nodes[i].id, nodes[i].identity, nodes[i].address, {}});
  }
  const RegisterMap map = members_map(peers);
  for (auto& n : nodes) n.replica = std::make_shared<Replica>(n.id, std::nullopt, 1, map);
  base::log::TestSink sink;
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
    for (const auto& e : sink.find(base::log::Level::Debug, targets::dialing, "dial failed"))
      failed += e.field("peer") == "c";
    return failed >= 2;
  }));
  nodes[2].endpoint = bind(rt, nodes[2].identity, nodes[2].address);
  start(rt, nodes[2]);
  ASSERT_TRUE(eventually(all_linked));
  ASSERT_TRUE(eventually(converged));
  EXPECT_EQ(nodes[2].replica->view()->topology.screens.size(), 4U);
  bool stopped_reason = false;
  for (const auto& e : sink.find(base::log::Level::Info, targets::manager, "member disconnected")) {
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
    auto stranger = bind(rt, *transport::endpoint::create_identity(), local(0));
    auto connection = rt.run(transport::endpoint::connect(*stranger, nodes[0].address));
    ASSERT_TRUE(connection);
    auto outcome = rt.run(
        handshake::perform(*connection, handshake::Side::Dialing, c.claims, stranger_replica));
    auto* failed = std::get_if<handshake::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "The other Node closed the connection: " + c.refusal);
    auto refused =
        sink.find(base::log::Level::Warn, targets::manager, "refused an incoming connection");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].field("reason"), c.refusal);
    stranger->close(0, "done");
  }
  EXPECT_EQ(nodes[0].connections->connected.peek(), (std::set<std::string>{"b", "c"}));

  for (auto& n : nodes) stop(rt, n);
}

// "a" and "b" bound on loopback and members of one Group in both their replicas; neither runs yet.
void bind_members(ThreadPool& rt, QuicNode& a, QuicNode& b) {
  for (QuicNode* n : {&a, &b}) {
    n->endpoint = bind(rt, n->identity, local(0));
    n->address = n->endpoint->local_address();
  }
  const RegisterMap map =
      members_map({Peer{a.id, a.identity, a.address, {}}, Peer{b.id, b.identity, b.address, {}}});
  a.replica = std::make_shared<Replica>(a.id, std::nullopt, 1, map);
  b.replica = std::make_shared<Replica>(b.id, std::nullopt, 1, map);
}

// "a" dialing "b" by hand: the connection and the handshake's outcome, kept until the test's
// clean-up so that the link stays while the test drives it.
struct HandDial {
  std::optional<transport::Result<std::shared_ptr<transport::Connection>>> dialed;
  std::optional<handshake::Outcome> handshaken;

  // Connects and performs the handshake as "a"; fails the test unless "b" admits it.
  void run(ThreadPool& rt, QuicNode& a, QuicNode& b) {
    auto& connection = dialed.emplace(rt.run(transport::endpoint::connect(*a.endpoint, b.address)));
    ASSERT_TRUE(connection);
    auto& outcome = handshaken.emplace(
        rt.run(handshake::perform(*connection, handshake::Side::Dialing, a.id, a.replica)));
    ASSERT_NE(std::get_if<handshake::Admitted>(&outcome), nullptr);
  }
  transport::Connection& connection() { return ***dialed; }
  handshake::Admitted& admitted() { return std::get<handshake::Admitted>(*handshaken); }
  // Before the endpoint closes.
  void reset() {
    handshaken.reset();
    dialed.reset();
  }
};

// A member that completes the handshake and then reads nothing from its link: once the stream
// window is full the Node's link writer cannot finish a write within its 3 s limit, and the Node
// drops the link with "Could not send" instead of buffering for the stuck member.
TEST(ConnectionsQuic, MemberThatStopsReadingIsDroppedWithCouldNotSend) {
  ThreadPool rt;
  // "a" is driven by hand; as the smaller NodeId it dials, so "b" never dials it back.
  QuicNode a{"a", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  QuicNode b{"b", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  bind_members(rt, a, b);
  base::log::TestSink sink;
  start(rt, b);

  HandDial dial;
  // Checked in a function of its own, so that a failed assertion still reaches the clean-up.
  [&] {
    ASSERT_NO_FATAL_FAILURE(dial.run(rt, a, b));
    ASSERT_TRUE(
        eventually([&] { return b.connections->connected.peek() == std::set<std::string>{"a"}; }));

    // b sends a 2 MiB, more than one stream window (but less than a sender that ignored the window
    // would take without blocking); a never reads it.
    const auto started = std::chrono::steady_clock::now();
    const auto links = b.connections->mesh_links();
    for (std::uint64_t i = 1; i <= 128; ++i) {
      EXPECT_TRUE(
          links.send_to("a", protocol::messages::CopyOwner{i, std::string(16 * 1024, 'x')}));
    }
    ASSERT_TRUE(eventually([&] { return dial.connection().close_reason().has_value(); },
                           std::chrono::seconds(15)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_EQ(*dial.connection().close_reason(),
              (transport::CloseInfo{transport::CloseOrigin::Peer, close_ordinary,
                                    std::string(could_not_send_reason)}));
    ASSERT_TRUE(eventually([&] { return b.connections->connected.peek().empty(); }));
    auto dropped = sink.find(base::log::Level::Info, targets::manager, "member disconnected");
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0].field("peer"), "a");
    EXPECT_EQ(dropped[0].field("reason"), could_not_send_reason);
  }();

  dial.reset();
  a.endpoint->close(0, "done");
  stop(rt, b);
}

// Senders on several threads put more on a link than the stream takes at once while the member
// is slow to read: what a sender wrote only in part and what waited behind it arrive whole and in
// each sender's order once the member reads.
TEST(ConnectionsQuic, MessagesLargerThanTheWindowArriveWholeAndInOrder) {
  ThreadPool rt;
  QuicNode a{"a", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  QuicNode b{"b", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  bind_members(rt, a, b);
  start(rt, b);

  HandDial dial;
  [&] {
    ASSERT_NO_FATAL_FAILURE(dial.run(rt, a, b));
    ASSERT_TRUE(
        eventually([&] { return b.connections->connected.peek() == std::set<std::string>{"a"}; }));

    // Two senders of 48 messages of 16 KiB and a bit each (1.5 MiB, more than one window, an odd
    // size so that the stream's room ends inside a frame); a reads only after 300 ms.
    const auto links = b.connections->mesh_links();
    auto send = [&](std::uint64_t from) {
      for (std::uint64_t i = 0; i < 48; ++i) {
        EXPECT_TRUE(links.send_to(
            "a", protocol::messages::CopyOwner{from + i, std::string(16 * 1024 + 7 * i, 'x')}));
      }
    };
    std::thread first(send, 1000);
    std::thread second(send, 2000);
    first.join();
    second.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<std::uint64_t> from_first;
    std::vector<std::uint64_t> from_second;
    while (from_first.size() + from_second.size() < 96) {
      auto message = rt.run(transport::streams::read_message(*dial.admitted().link.recv));
      ASSERT_TRUE(message) << message.error().text();
      const auto* owner = message->get_if<protocol::messages::CopyOwner>();
      if (owner == nullptr) continue;  // b's digest
      const std::uint64_t n = owner->sequence;
      ASSERT_EQ(owner->owner.size(), 16 * 1024 + 7 * (n % 1000));
      (n < 2000 ? from_first : from_second).push_back(n);
    }
    for (std::uint64_t i = 0; i < 48; ++i) {
      EXPECT_EQ(from_first[i], 1000 + i);
      EXPECT_EQ(from_second[i], 2000 + i);
    }
    EXPECT_EQ(b.connections->connected.peek(), std::set<std::string>{"a"});
  }();

  dial.reset();
  a.endpoint->close(0, "done");
  stop(rt, b);
}

// The clipboard streams of a link: a stream longer than a Copy frame may be is refused once it
// passes the limit, one that holds another message is refused too, and the link goes on reading
// the next ones in order; a Copy too large to send is not sent.
TEST(ConnectionsQuic, ClipboardStreamsRefuseWhatIsTooLargeAndGoOn) {
  ThreadPool rt;
  QuicNode a{"a", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  QuicNode b{"b", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  bind_members(rt, a, b);
  base::log::TestSink sink;
  start(rt, b);

  HandDial dial;
  [&] {
    ASSERT_NO_FATAL_FAILURE(dial.run(rt, a, b));
    transport::Connection& to_b = dial.connection();

    auto copy_of = [](std::uint64_t sequence, std::size_t bytes) {
      return PeerMessage(protocol::messages::Copy{
          domain::ClipboardCopy{{domain::ClipboardText{std::string(bytes, 'c')}}, false},
          {},
          sequence,
          "a"});
    };
    // 40 MiB on one stream, past our own sending check: the writer may see the refusal before it
    // is done.
    rt.run(
        [](transport::Connection& c) -> asio::awaitable<void> {
          const std::vector<std::uint8_t> oversized(40 * 1024 * 1024, 0x51);
          auto stream = co_await c.open_uni();
          if (!stream) co_return;
          if (auto written = co_await (*stream)->write_all(oversized); written)
            (void)co_await (*stream)->finish();
        }(to_b),
        base::testing::large_copy_limit);
    auto focus = protocol::frame::encode(PeerMessage(protocol::messages::Focus{}));
    ASSERT_TRUE(focus);
    EXPECT_TRUE(rt.run(transport::streams::send_copy_frame(to_b, *focus)));
    for (std::uint64_t i = 1; i <= 10; ++i)
      EXPECT_TRUE(rt.run(transport::streams::send_copy(to_b, copy_of(i, 1000))));

    std::vector<std::uint64_t> received;
    ASSERT_TRUE(eventually([&] {
      while (auto got = b.connections->clipboard.copies.try_recv()) {
        EXPECT_EQ(got->from, "a");
        received.push_back(got->copy.sequence);
      }
      return received.size() == 10;
    }));
    EXPECT_EQ(received, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    auto refused = sink.find(base::log::Level::Warn, "quillmere_core::mesh::clipboard",
                             "could not receive a Copy");
    ASSERT_EQ(refused.size(), 2U);
    EXPECT_NE(refused[0].field("error")->find("stream too long"), std::string::npos);
    EXPECT_NE(refused[1].field("error")->find("expected a Copy on the clipboard stream"),
              std::string::npos);

    // One byte over the largest Copy frame is not sent at all.
    const std::size_t over = protocol::frame::MAX_COPY_FRAME_BYTES + 1;
    std::size_t text_bytes = over - protocol::frame::encode(copy_of(11, 0))->size();
    // The text's length prefix grows with it: take the difference off once more.
    text_bytes -= protocol::frame::encode(copy_of(11, text_bytes))->size() - over;
    auto huge = copy_of(11, text_bytes);
    ASSERT_EQ(protocol::frame::encode(huge)->size(), over);
    b.connections->mesh_links().send_copy("a", std::move(*huge.get_if<protocol::messages::Copy>()));
    ASSERT_TRUE(eventually([&] {
      return sink.contains(base::log::Level::Warn, "quillmere_core::mesh::clipboard",
                           "could not send a Copy");
    }));
    auto unsent = sink.find(base::log::Level::Warn, "quillmere_core::mesh::clipboard",
                            "could not send a Copy");
    EXPECT_NE(unsent[0].field("error")->find("Copy too large"), std::string::npos);
  }();

  dial.reset();
  a.endpoint->close(0, "done");
  stop(rt, b);
}

}  // namespace
}  // namespace quillmere::mesh
