// Sending to members: the sender record's reachability rules, the pointer messages that follow
// the pointer, the layout-toggle chord, and the Node's join command.

#include "quillmere/node/sending.hpp"

#include <gtest/gtest.h>

#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/node_handle.hpp"
#include "quillmere/node/testing/recording_links.hpp"
#include "quillmere/platform/key_codes.hpp"

namespace quillmere::node {
namespace {

using testing::recording_sender;
using testing::SentMessage;

std::vector<PeerMessage> messages_of(const std::vector<SentMessage>& sent) {
  std::vector<PeerMessage> out;
  for (const SentMessage& s : sent) out.push_back(s.message);
  return out;
}

TEST(Sender, NothingGoesToThisNodeItself) {
  auto [sender, links] = recording_sender("a", {"b"});
  EXPECT_FALSE(sender.send_to_node("a", protocol::messages::LeaseAck{1}));
  EXPECT_TRUE(sender.send_to_node("b", protocol::messages::LeaseAck{1}));
  EXPECT_FALSE(sender.send_to_node("c", protocol::messages::LeaseAck{1}));  // no link: lost
  sender.broadcast(protocol::messages::LeaseCommit{2});
  const auto sent = links->take();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].to, "b");
  EXPECT_EQ(sent[1].to, "b");
}

TEST(Sender, ReachabilityAndFocusTargets) {
  auto [sender, links] = recording_sender("a", {"b", "c"});
  sender.cannot_insert = {"a", "c"};
  EXPECT_TRUE(sender.is_reachable("a"));
  EXPECT_TRUE(sender.is_reachable("c"));
  EXPECT_FALSE(sender.is_reachable("d"));
  // This Node always takes Focus, even listed as unable to insert.
  EXPECT_TRUE(sender.can_take_focus("a"));
  EXPECT_TRUE(sender.can_take_focus("b"));
  EXPECT_FALSE(sender.can_take_focus("c"));  // connected, but cannot insert
  EXPECT_FALSE(sender.can_take_focus("d"));
  sender.cannot_insert.erase("c");
  EXPECT_TRUE(sender.can_take_focus("c"));
}

TEST(Sender, PointerFollowsOnlyAChangedPosition) {
  auto [sender, links] = recording_sender("a", {"b"});
  domain::Screen own = domain::Screen::new_assumed("a", 0, 0);
  domain::Screen remote = domain::Screen::new_assumed("b", 600, 0);
  HopState hop = HopState::create(own);
  hop.set_focus(remote, 610, 20);

  hop.flush_pointer(sender);
  EXPECT_TRUE(links->take().empty());
  hop.position = domain::Point{620, 30};
  hop.pending_pointer = true;
  hop.flush_pointer(sender);
  hop.flush_pointer(sender);
  hop.send_pointer_action(sender,
                          protocol::messages::pointer_action::Button{MouseButton::Left, true});
  EXPECT_EQ(messages_of(links->take()),
            (std::vector<PeerMessage>{
                protocol::messages::Pointer{"b-screen", 620, 30,
                                            protocol::messages::pointer_action::Move{}},
                protocol::messages::Pointer{
                    "b-screen", 620, 30,
                    protocol::messages::pointer_action::Button{MouseButton::Left, true}}}));
  EXPECT_FALSE(hop.pending_pointer);
  EXPECT_EQ(hop.focus_record(4), (Focus{4, "a", "b", "b-screen", 620, 30}));
}

class LayoutToggle : public ::testing::Test {
 protected:
  LayoutToggle() {
    hop_.set_focus(domain::Screen::new_assumed("b", 600, 0), 610, 20);
    // Ctrl+Alt+K
    toggle_.override_chord =
        domain::Chord{0x0E, platform::modifier::control | platform::modifier::alt};
    toggle_.effective = toggle_.override_chord;
  }
  std::vector<PeerMessage> keys(std::vector<platform::captured::Key> events) {
    for (const auto& e : events) send_key(sender_, hop_, toggle_, chord_, e);
    return messages_of(links_->take());
  }

  std::pair<Sender, std::shared_ptr<testing::RecordingLinks>> made_ = recording_sender("a", {"b"});
  Sender& sender_ = made_.first;
  std::shared_ptr<testing::RecordingLinks> links_ = made_.second;
  HopState hop_ = HopState::create(domain::Screen::new_assumed("a", 0, 0));
  domain::LayoutToggleConfig toggle_;
  ChordState chord_ = ChordState::Armed;
};

TEST_F(LayoutToggle, ChordSwitchesTheLayoutAndSwallowsItsKey) {
  constexpr std::uint32_t ctrl = platform::modifier::control;
  constexpr std::uint32_t ctrl_alt = platform::modifier::control | platform::modifier::alt;
  // Without every chord modifier the key is typed.
  EXPECT_EQ(keys({{0x0E, true, ctrl}, {0x0E, false, ctrl}}),
            (std::vector<PeerMessage>{protocol::messages::KeyInput{0x0E, true},
                                      protocol::messages::KeyInput{0x0E, false}}));
  EXPECT_EQ(chord_, ChordState::Armed);
  // With them: one switch, the repeats and the release swallowed; other keys pass.
  EXPECT_EQ(keys({{0x0E, true, ctrl_alt},
                  {0x0E, true, ctrl_alt},
                  {0x04, true, ctrl_alt},
                  {0x0E, false, ctrl_alt}}),
            (std::vector<PeerMessage>{protocol::messages::SwitchLayout{},
                                      protocol::messages::KeyInput{0x04, true}}));
  EXPECT_EQ(chord_, ChordState::Armed);
}

TEST_F(LayoutToggle, ChordInForce) {
  // The effective chord serves when no override is set; a chord on key 0 is none.
  toggle_.override_chord = domain::Chord{0, 0};
  toggle_.effective = domain::Chord{0x2C, platform::modifier::meta};
  EXPECT_EQ(keys({{0x2C, true, platform::modifier::meta}, {0x2C, false, 0}}),
            (std::vector<PeerMessage>{protocol::messages::SwitchLayout{}}));
  toggle_.effective = domain::Chord{0, 0};
  EXPECT_EQ(keys({{0x2C, true, platform::modifier::meta}}),
            (std::vector<PeerMessage>{protocol::messages::KeyInput{0x2C, true}}));
}

TEST_F(LayoutToggle, LocalKeysStayLocal) {
  hop_.set_focus(domain::Screen::new_assumed("a", 0, 0), 10, 10);
  EXPECT_TRUE(
      keys({{0x04, true, 0}, {0x0E, true, platform::modifier::control | platform::modifier::alt}})
          .empty());
  hop_.send_pointer_action(sender_, protocol::messages::pointer_action::Move{});
  EXPECT_TRUE(links_->take().empty());
}

TEST(NodeHandle, JoinCommandAndAGoneNode) {
  auto [commands, inbox] = base::async::channel<NodeCommand>();
  NodeHandle handle(commands);
  auto reply = handle.send_join(mesh::JoinAddress{"desk-2", 9240});
  auto command = inbox.try_recv();
  ASSERT_TRUE(command);
  auto& join = std::get<node_command::Join>(command->body);
  EXPECT_EQ(join.target, mesh::JoinTarget(mesh::JoinAddress{"desk-2", 9240}));
  ASSERT_TRUE(join.reply.try_send(JoinReply(mesh::JoinStatus{})));
  EXPECT_TRUE(reply.try_recv());

  inbox.close();
  auto orphan = handle.send_join(mesh::DiscoveredTarget{"c"});
  EXPECT_EQ(orphan.try_recv().error(), base::async::AsyncError::Closed);
}

}  // namespace
}  // namespace quillmere::node
