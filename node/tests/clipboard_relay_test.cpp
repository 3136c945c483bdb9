// The relay's offers and deliveries, over a real clipboard thread and recording links: Copy
// identity, which relayed Copies are written, the Copy handed to the next Focus Node, the policy
// and the outcomes.

#include "quillmere/node/clipboard_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillmere/node/testing/memory_clipboard.hpp"
#include "quillmere/node/testing/recording_links.hpp"

namespace quillmere::node {
namespace {

using testing::MemoryClipboard;
using testing::RecordingLinks;
using testing::SentMessage;
using testing::text_copy;

TEST(CopyId, TheLargerCounterThenTheLargerOwnerIsNewer) {
  struct Case {
    const char* name;
    CopyId a, b;
    bool newer;
  };
  const Case cases[] = {
      {"larger counter", {2, "a"}, {1, "z"}, true},
      {"smaller counter", {1, "z"}, {2, "a"}, false},
      {"tie, larger id", {1, "b"}, {1, "a"}, true},
      {"tie, smaller id", {1, "a"}, {1, "b"}, false},
      {"tie, a prefix is smaller", {1, "desk-2"}, {1, "desk"}, true},
      {"the same Copy", {1, "a"}, {1, "a"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_newer(c.a, c.b), c.newer);
  }
}

protocol::messages::Copy relayed(std::string text, std::uint64_t counter, std::string owner) {
  return protocol::messages::Copy{text_copy(std::move(text)), {}, counter, std::move(owner)};
}

// One Node "a" with a clipboard thread; members "b" and "c" are linked.
struct Relay : ::testing::Test {
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
  std::shared_ptr<clipboard::PolicyState> policy_state = std::make_shared<clipboard::PolicyState>();
  base::async::Watch<protocol::registers::ClipboardPolicy> policy{
      protocol::registers::ClipboardPolicy{true, false}};
  ClipboardOutcomeWatch outcome{std::nullopt};
  RecordingLinks links{{"b", "c"}};
  std::optional<base::async::Receiver<clipboard::ClipboardStep>> reports;
  std::optional<ClipboardRelay> relay;

  void SetUp() override {
    auto [tx, rx] = base::async::channel<clipboard::ClipboardStep>();
    reports.emplace(std::move(rx));
    auto commands = clipboard::spawn_thread(board, policy_state, std::move(tx));
    ASSERT_TRUE(commands);
    relay.emplace("a", std::move(*commands), policy.subscribe(), outcome);
    relay->focus_changed("a");
  }

  // Hands the thread's next report to the relay.
  void pump() {
    for (int i = 0; i < 2000; ++i) {
      if (auto got = reports->try_recv()) {
        relay->on_event(std::move(*got), links);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "no report from the clipboard thread";
  }
  void set_policy(bool relay_on, bool concealed = false) {
    policy_state->set({relay_on, concealed});
    policy.set({relay_on, concealed});
    relay->policy_changed(links);
  }
  // The Copies and offers sent since the last look.
  std::vector<SentMessage> sent_of(std::size_t kind) {
    std::vector<SentMessage> out;
    for (SentMessage& m : links.take())
      if (m.message.index() == kind) out.push_back(std::move(m));
    return out;
  }
};

constexpr std::size_t copy_kind = 7;
constexpr std::size_t offer_kind = 30;
constexpr std::size_t notice_kind = 9;

TEST_F(Relay, FocusMovingAwayDeliversTheCopyAfterOneRead) {
  board->user_copies(text_copy("hello"));
  relay->focus_changed("b");
  pump();
  auto sent = links.take();
  // The offer to every member, then the Copy to the new Focus Node only.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].message, PeerMessage(protocol::messages::CopyOwner{1, "a"}));
  EXPECT_EQ(sent[2].to, "b");
  EXPECT_EQ(sent[2].message, PeerMessage(relayed("hello", 1, "a")));
  EXPECT_EQ(relay->outcome(), std::optional<domain::ClipboardOutcome>(
                                  domain::clipboard_outcome::Delivered{"a", "b", {}}));

  // Focus back home clears the pending target; moving on to c reads again and delivers there.
  relay->focus_changed("a");
  relay->focus_changed("c");
  pump();  // Unchanged: the pending target gets the current Copy
  auto again = sent_of(copy_kind);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].to, "c");
}

TEST_F(Relay, AnUnreachableFocusNodeGetsTheCopyWhenItsLinkComesUp) {
  links.unlink("b");
  board->user_copies(text_copy("hello"));
  relay->focus_changed("b");
  pump();
  EXPECT_TRUE(sent_of(copy_kind).empty());
  links.link("b");
  relay->member_connected("b", links);
  auto sent = links.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message, PeerMessage(protocol::messages::CopyOwner{1, "a"}));
  EXPECT_EQ(sent[1].message.index(), copy_kind);

  // Each time the link comes up the member's offer is forgotten, so the Focus Node gets the Copy
  // again.
  relay->on_offer("b", 1, "a");
  relay->member_connected("b", links);
  EXPECT_EQ(sent_of(copy_kind).size(), 1u);
}

TEST_F(Relay, OnlyCopiesNewerThanEverythingKnownAreWritten) {
  relay->on_copy(relayed("from b", 1, "b"));
  pump();
  EXPECT_EQ(board->content(), text_copy("from b"));
  EXPECT_EQ(relay->current(), (CopyId{1, "b"}));
  EXPECT_EQ(sent_of(offer_kind).size(), 2u);  // announced to b and c

  // Same counter, smaller owner: older, neither written nor announced.
  relay->on_copy(relayed("from a-ish", 1, "a"));
  // A Copy at a counter below one that was offered is older than a local Copy made now.
  relay->on_offer("c", 5, "c");
  board->user_copies(text_copy("mine"));
  relay->focus_changed("c");
  pump();
  EXPECT_EQ(relay->current(), (CopyId{6, "a"}));
  relay->on_copy(relayed("late", 4, "c"));
  EXPECT_EQ(board->content(), text_copy("mine"));
  EXPECT_TRUE(sent_of(copy_kind).size() == 1u);  // only the Copy to the Focus Node c
}

TEST_F(Relay, AFailedWriteIsReportedToTheOwner) {
  board->fail_writes("clipboard busy");
  relay->on_copy(relayed("from b", 2, "b"));
  pump();
  auto sent = links.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "b");
  EXPECT_EQ(sent[0].message, PeerMessage(protocol::messages::CopyNotice{"clipboard busy"}));

  // On the owner, the member's notice becomes the outcome.
  EXPECT_TRUE(clipboard::apply_clipboard_message(
      *relay, outcome, "b", PeerMessage(protocol::messages::CopyNotice{"busy"})));
  EXPECT_EQ(relay->outcome(), std::optional<domain::ClipboardOutcome>(
                                  domain::clipboard_outcome::Failed{"b", "busy"}));
  EXPECT_TRUE(clipboard::apply_clipboard_message(*relay, outcome, "b",
                                                 PeerMessage(protocol::messages::Reserved8{})));
  EXPECT_FALSE(clipboard::apply_clipboard_message(*relay, outcome, "b",
                                                  PeerMessage(protocol::messages::Focus{})));
}

TEST_F(Relay, AFailedClearIsNotTakenForTheFailureOfACopyQueuedAfterIt) {
  relay->on_copy(relayed("from b", 1, "b"));
  pump();
  ASSERT_EQ(board->content(), text_copy("from b"));
  links.take();
  // The relay goes off and on again while b's Copy is held, the clipboard refuses to be
  // cleared, and c's Copy is queued before that failure is reported.
  board->fail_clears("clipboard locked");
  set_policy(false);
  set_policy(true);
  relay->on_copy(relayed("from c", 5, "c"));
  pump();  // the failed clear
  EXPECT_TRUE(sent_of(notice_kind).empty());
  pump();  // c's Copy written
  EXPECT_EQ(board->content(), text_copy("from c"));
  EXPECT_EQ(relay->current(), (CopyId{5, "c"}));
  const auto sent = links.take();
  ASSERT_EQ(sent.size(), 2u);  // c's Copy announced to b and c, and no notice to anyone
  for (const SentMessage& m : sent)
    EXPECT_EQ(m.message, PeerMessage(protocol::messages::CopyOwner{5, "c"})) << m.to;
}

TEST_F(Relay, KeptCopiesAreOutcomesAndStillAnnounced) {
  board->user_copies(text_copy("secret", true));
  relay->focus_changed("b");
  pump();
  EXPECT_EQ(relay->outcome(),
            std::optional<domain::ClipboardOutcome>(
                domain::clipboard_outcome::Skipped{"a", domain::ClipboardSkipReason::Concealed}));
  auto sent = links.take();
  ASSERT_EQ(sent.size(), 2u);  // the offer to b and c, no Copy
  EXPECT_EQ(sent[0].message, PeerMessage(protocol::messages::CopyOwner{1, "a"}));
}

TEST_F(Relay, SwitchingTheRelayOffForgetsRelayedCopies) {
  relay->on_copy(relayed("from b", 1, "b"));
  pump();
  ASSERT_EQ(board->content(), text_copy("from b"));
  links.take();

  set_policy(false);
  auto sent = links.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message, PeerMessage(protocol::messages::CopyOwner{0, "a"}));
  EXPECT_EQ(relay->current(), CopyId{});
  // The thread clears the clipboard; a Copy that arrives now is ignored.
  relay->on_copy(relayed("from c", 5, "c"));
  for (int i = 0; i < 2000 && board->content(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(board->content(), std::nullopt);
  EXPECT_EQ(relay->outcome(), std::nullopt);

  // With the relay off a local Copy is not read and goes nowhere.
  board->user_copies(text_copy("mine"));
  relay->focus_changed("b");
  pump();
  EXPECT_TRUE(sent_of(copy_kind).empty());
}

}  // namespace
}  // namespace quillmere::node
