// Two Nodes over real QUIC on 127.0.0.1 with in-memory clipboards: their connection managers,
// clipboard threads and relay tasks, with Focus set by the test.

#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/quic_nodes.hpp"
#include "quillmere/node/clipboard_relay.hpp"
#include "quillmere/node/testing/memory_clipboard.hpp"

namespace quillmere::node {
namespace {

using mesh::testing::eventually;
using mesh::testing::QuicNode;
using mesh::testing::ThreadPool;
using testing::MemoryClipboard;
using testing::text_copy;

struct ClipboardNode {
  QuicNode net;
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
  std::shared_ptr<clipboard::PolicyState> policy_state = std::make_shared<clipboard::PolicyState>();
  async::Watch<registers::ClipboardPolicy> policy{registers::ClipboardPolicy{}};
  async::Watch<InputSourceStatus> status{InputSourceStatus{}};
  ClipboardOutcomeWatch outcome{std::nullopt};
  std::optional<async::Task> relay;

  void focus_on(const char* node) {
    status.modify([&](InputSourceStatus& s) { s.focus = FocusSummary{"a", node, "", 0, 0, 0}; });
  }

  void start_relay(ThreadPool& rt) {
    auto [tx, rx] = async::channel<clipboard::ClipboardStep>();
    auto commands = clipboard::spawn_thread(board, policy_state, std::move(tx));
    ASSERT_TRUE(commands);
    auto state = std::make_unique<ClipboardRelay>(net.id, *commands, policy.subscribe(), outcome);
    mesh::Connections& connections = *net.connections;
    relay = clipboard::start_relay(
        rt.io.get_executor(), std::move(state), outcome, member_links(connections.mesh_links()),
        clipboard::RelayInputs{std::move(rx), std::move(connections.clipboard.copies),
                               std::move(connections.clipboard.events), status.subscribe(),
                               policy.subscribe(), policy_state});
  }
};

struct ClipboardQuic : ::testing::Test {
  ThreadPool rt;
  ClipboardNode a, b;
  log::TestSink logs;

  void SetUp() override {
    a.net.id = "a";
    b.net.id = "b";
    std::vector<mesh::testing::Peer> peers;
    for (ClipboardNode* n : {&a, &b}) {
      n->net.identity = *endpoint::create_identity();
      n->net.endpoint = mesh::testing::bind(rt, n->net.identity, mesh::testing::local(0));
      n->net.address = n->net.endpoint->local_address();
      peers.push_back({n->net.id, n->net.identity, n->net.address, {}});
    }
    const mesh::RegisterMap map = mesh::testing::members_map(peers);
    for (ClipboardNode* n : {&a, &b}) {
      n->net.replica = std::make_shared<mesh::Replica>(n->net.id, std::nullopt, 1, map);
      mesh::testing::start(rt, n->net);
      n->start_relay(rt);
      n->focus_on("a");
    }
    ASSERT_TRUE(eventually([&] { return b.net.connections->connected.peek().size() == 1; }));
  }
  void TearDown() override {
    for (ClipboardNode* n : {&a, &b}) {
      if (n->relay) n->relay->abort();
      mesh::testing::stop(rt, n->net);
    }
  }

  // The relay tasks follow the latest Focus Node only, so a quick a, b, a, b could look like no
  // change at all: Focus stays a moment on each Node, as it does when a pointer Hops.
  void focus_on(const char* node) {
    a.focus_on(node);
    b.focus_on(node);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Focus on A, A copies, then Focus goes to B, which makes A read its clipboard.
  void copy_on_a_and_hop(ClipboardCopy copy) {
    focus_on("a");
    a.board->user_copies(std::move(copy));
    focus_on("b");
  }
  void set_policy(registers::ClipboardPolicy policy) {
    a.policy.set(policy);
    b.policy.set(policy);
  }
  bool b_holds(const ClipboardCopy& copy) {
    return eventually([&] { return b.board->content() == copy; });
  }
};

TEST_F(ClipboardQuic, EveryFormatReachesTheFocusNode) {
  const ClipboardCopy copy{
      {ClipboardText{"hello"}, ClipboardHtml{"<b>hello</b>"},
       ClipboardRtf{{'{', '\\', 'r', 't', 'f', '}'}}, ClipboardPng{{0x89, 'P', 'N', 'G'}}},
      false};
  copy_on_a_and_hop(copy);
  ASSERT_TRUE(b_holds(copy));
  EXPECT_TRUE(eventually([&] {
    return a.outcome.get() ==
           std::optional<ClipboardOutcome>(clipboard_outcome::Delivered{"a", "b", {}});
  }));
}

TEST_F(ClipboardQuic, ConcealedCopiesFollowThePolicy) {
  set_policy({true, true});
  copy_on_a_and_hop(text_copy("password", true));
  ASSERT_TRUE(b_holds(text_copy("password", true)));

  set_policy({true, false});
  copy_on_a_and_hop(text_copy("another password", true));
  EXPECT_TRUE(eventually([&] {
    return a.outcome.get() == std::optional<ClipboardOutcome>(
                                  clipboard_outcome::Skipped{"a", ClipboardSkipReason::Concealed});
  }));
  EXPECT_EQ(b.board->content(), text_copy("password", true));
}

TEST_F(ClipboardQuic, LargeCopiesTravelWholeOrWithoutTheFormatsOverTheLimit) {
  // 32 MiB of text exactly: relayed whole on its own stream.
  const ClipboardCopy largest = text_copy(std::string(clipboard::relay_limit, 'x'));
  copy_on_a_and_hop(largest);
  ASSERT_TRUE(b_holds(largest));

  // The user copies on B while A's next 32 MiB are still on their way: B's newer Copy stays.
  focus_on("a");
  a.board->user_copies(text_copy(std::string(clipboard::relay_limit, 'y')));
  a.focus_on("b");
  b.focus_on("b");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b.board->user_copies(text_copy("made on b"));
  EXPECT_TRUE(eventually([&] {
    return logs.contains(log::Level::Info, clipboard::target,
                         "kept a newer local Copy over a late incoming Copy");
  }));
  EXPECT_EQ(b.board->content(), text_copy("made on b"));

  // Over the limit with the PNG: the PNG stays behind and A says so.
  const ClipboardCopy over{{ClipboardText{"caption"},
                            ClipboardPng{std::vector<std::uint8_t>(clipboard::relay_limit, 7)}},
                           false};
  copy_on_a_and_hop(over);
  ASSERT_TRUE(b_holds(text_copy("caption")));
  EXPECT_TRUE(eventually([&] {
    return a.outcome.get() == std::optional<ClipboardOutcome>(
                                  clipboard_outcome::Delivered{"a", "b", {ClipboardKind::Png}});
  }));
  auto trimmed = logs.find(log::Level::Info, clipboard::target, "trimmed a Copy");
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed[0].field("dropped"), "1");
}

}  // namespace
}  // namespace quillmere::node
