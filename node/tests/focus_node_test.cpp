// The Focus Node applying remote input: what it inserts, what it refuses with which text, and
// how refused insertions are recovered from.

#include "quillmere/node/focus_node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmere/base/log.hpp"
#include "quillmere/node/log_targets.hpp"
#include "spy_input.hpp"

namespace quillmere::node {
namespace {

using base::log::Level;
using protocol::messages::pointer_action::Button;
using protocol::messages::pointer_action::Move;
using protocol::messages::pointer_action::Scroll;
using testing::SpyInput;

constexpr double inf = std::numeric_limits<double>::infinity();

domain::Screen screen(std::string id, std::string node, double x, double width = 600) {
  domain::Screen s = domain::Screen::new_assumed(node, x, 0);
  s.id = std::move(id);
  s.width = width;
  return s;
}

class FocusNodeTest : public ::testing::Test {
 protected:
  FocusNodeTest() {
    topology_.screens = {screen("b-1", "b", 600), screen("b-2", "b", 1200), screen("a-1", "a", 0),
                         screen("b-flat", "b", 1800, 0)};
    auto created = FocusNode::create("b", input_, std::nullopt);
    node_.emplace(std::move(*created));
  }

  // Focus on b-1 at (700, 100).
  void focus() {
    node_->focused_screen = "b-1";
    ASSERT_TRUE(node_->receive_focus(*topology_.screen("b-1"), 700, 100));
  }
  Outcome<> apply(const PeerMessage& message) {
    return node_->apply_remote_input(message, topology_);
  }
  Outcome<> pointer(std::string screen_id, PointerAction action, double x = 710) {
    return apply(protocol::messages::Pointer{std::move(screen_id), x, 110, action});
  }

  std::shared_ptr<SpyInput> input_ = std::make_shared<SpyInput>();
  domain::Topology topology_;
  std::optional<FocusNode> node_;
};

TEST_F(FocusNodeTest, NothingIsInsertedWithoutFocus) {
  EXPECT_TRUE(pointer("b-1", Move{}));
  EXPECT_TRUE(apply(protocol::messages::KeyInput{4, true}));
  EXPECT_TRUE(apply(protocol::messages::SwitchLayout{}));
  EXPECT_TRUE(apply(protocol::messages::NativeHop{"b-2", 1300, 100, domain::Edge::Right}));
  EXPECT_TRUE(input_->inserted_pointers().empty());
  EXPECT_TRUE(input_->inserted_keys().empty());
  EXPECT_EQ(input_->layout_switch_count(), 0U);
  EXPECT_EQ(node_->focused_screen, std::nullopt);
}

TEST_F(FocusNodeTest, InsertsPointerKeysAndLayoutSwitchesOnTheFocusedScreen) {
  base::log::TestSink sink;
  focus();
  EXPECT_TRUE(sink.contains(Level::Debug, targets::secure_desktop, "Focus Node received Focus"));
  EXPECT_EQ(input_->entered_screens().back(), (platform::EnteredScreen{"b-1", 700, 100}));
  EXPECT_TRUE(input_->has_focus());

  ASSERT_TRUE(pointer("b-1", Scroll{0, -3}));
  ASSERT_TRUE(apply(protocol::messages::KeyInput{4, true}));
  ASSERT_TRUE(apply(protocol::messages::KeyInput{4, false}));
  ASSERT_TRUE(apply(protocol::messages::SwitchLayout{}));
  // Kinds that carry no input are dropped.
  ASSERT_TRUE(apply(protocol::messages::CrossingEnded{1}));

  const auto pointers = input_->inserted_pointers();
  ASSERT_EQ(pointers.size(), 2U);
  EXPECT_EQ(pointers[1].action, PointerAction(Scroll{0, -3}));
  EXPECT_EQ(input_->pointer_position(), (domain::Point{710, 110}));
  EXPECT_EQ(input_->inserted_keys(), (std::vector<platform::KeyInsertion>{{4, true}, {4, false}}));
  EXPECT_EQ(input_->layout_switch_count(), 1U);
}

TEST_F(FocusNodeTest, RefusesInputOutsideItsFocus) {
  focus();
  struct Case {
    std::string name;
    PeerMessage message;
    std::string_view failure;
  };
  const std::vector<Case> cases = {
      {"another Node's Screen", protocol::messages::Pointer{"a-1", 10, 10, Move{}},
       texts::pointer_outside_focus},
      {"this Node's other Screen", protocol::messages::Pointer{"b-2", 1300, 10, Move{}},
       texts::pointer_outside_focus},
      {"an unknown Screen", protocol::messages::Pointer{"z-9", 10, 10, Move{}},
       texts::pointer_outside_focus},
      {"a non-finite position", protocol::messages::Pointer{"b-1", inf, 10, Move{}},
       texts::invalid_pointer_coordinates},
      {"a native Hop to the focused Screen",
       protocol::messages::NativeHop{"b-1", 700, 10, domain::Edge::Right},
       texts::unknown_native_hop_screen},
      {"a native Hop to another Node",
       protocol::messages::NativeHop{"a-1", 10, 10, domain::Edge::Left},
       texts::unknown_native_hop_screen},
      {"a native Hop to nowhere", protocol::messages::NativeHop{"z-9", 10, 10, domain::Edge::Left},
       texts::unknown_native_hop_screen},
      {"a native Hop to an infinite x",
       protocol::messages::NativeHop{"b-2", inf, 10, domain::Edge::Right},
       texts::invalid_native_hop_entry},
      {"a native Hop to a NaN y",
       protocol::messages::NativeHop{"b-2", 1300, std::nan(""), domain::Edge::Right},
       texts::invalid_native_hop_entry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = apply(c.message);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.failure);
    EXPECT_EQ(node_->focused_screen, "b-1");
  }
  EXPECT_EQ(input_->inserted_pointers().size(), 1U);  // the entry only
  EXPECT_TRUE(input_->crossings.empty());
}

TEST_F(FocusNodeTest, NativeHopLetsTheDesktopCrossInTheLeavingDirection) {
  struct Case {
    domain::Edge edge;
    std::int32_t dx;
    std::int32_t dy;
  };
  const std::vector<Case> cases = {{domain::Edge::Left, -1, 0},
                                   {domain::Edge::Right, 1, 0},
                                   {domain::Edge::Top, 0, -1},
                                   {domain::Edge::Bottom, 0, 1}};
  focus();
  input_->crosses_edges = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.edge)));
    const std::string destination = node_->focused_screen == "b-1" ? "b-2" : "b-1";
    ASSERT_TRUE(apply(protocol::messages::NativeHop{destination, 1250, 40, c.edge}));
    EXPECT_EQ(input_->crossings.back(), (testing::EdgeCrossing{destination, 1250, 40, c.dx, c.dy}));
    EXPECT_EQ(input_->entered_screens().back(), (platform::EnteredScreen{destination, 1250, 40}));
    EXPECT_EQ(node_->focused_screen, destination);
  }
  EXPECT_EQ(input_->inserted_pointers().size(), 1U);  // the desktop moved the pointer itself
}

TEST_F(FocusNodeTest, NativeHopTheDesktopCannotCrossEntersByInsertion) {
  focus();
  ASSERT_TRUE(apply(protocol::messages::NativeHop{"b-2", 1250, 40, domain::Edge::Right}));
  EXPECT_EQ(input_->inserted_pointers().back().screen.id, "b-2");
  EXPECT_EQ(node_->focused_screen, "b-2");

  // The insertion fails on a flat Screen, and the destination is focused all the same.
  auto flat = apply(protocol::messages::NativeHop{"b-flat", 1800, 40, domain::Edge::Right});
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), texts::invalid_pointer_coordinates);
  EXPECT_EQ(node_->focused_screen, "b-flat");
}

TEST_F(FocusNodeTest, KeysItNeverPressedAreNotReleased) {
  focus();
  ASSERT_TRUE(apply(protocol::messages::KeyInput{0, true}));   // no key
  ASSERT_TRUE(apply(protocol::messages::KeyInput{7, false}));  // never pressed here
  ASSERT_TRUE(apply(protocol::messages::KeyInput{7, true}));
  ASSERT_TRUE(apply(protocol::messages::KeyInput{7, true}));  // a repeat goes in again
  EXPECT_EQ(input_->inserted_keys(), (std::vector<platform::KeyInsertion>{{7, true}, {7, true}}));
  EXPECT_TRUE(node_->remote_input.held.contains(HeldInput::key(7)));
}

TEST_F(FocusNodeTest, ButtonChangesFollowTheHeldSet) {
  focus();
  // A release of a button that is not held drops the whole message, position included.
  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Left, false}, 800));
  EXPECT_EQ(input_->inserted_pointers().size(), 1U);
  EXPECT_EQ(input_->pointer_position(), (domain::Point{700, 100}));

  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Left, true}));
  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Left, true}));  // held, nothing refused: dropped
  EXPECT_EQ(input_->inserted_pointers().size(), 2U);
  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Left, false}));
  EXPECT_EQ(input_->inserted_pointers().size(), 3U);
  EXPECT_TRUE(node_->remote_input.held.empty());
}

TEST_F(FocusNodeTest, RefusalsAreLoggedAndRecoveredFrom) {
  focus();
  ASSERT_TRUE(apply(protocol::messages::KeyInput{7, true}));
  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Right, true}));

  base::log::TestSink sink;
  input_->fail_pointer_insertions(2);
  ASSERT_TRUE(pointer("b-1", Move{}));
  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Right, true}));  // refused again
  EXPECT_EQ(sink.find(Level::Debug, targets::secure_desktop, "Focus Node input rejected").size(),
            1U);
  auto warnings = sink.find(Level::Warn, targets::remote_input, "remote insertion was rejected");
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_EQ(warnings[0].field("error"), platform::texts::pointer_rejected);
  EXPECT_TRUE(node_->remote_input.rejected);

  // While refused, a held button's press goes in again; once it is accepted everything else held
  // is let up first and the Node has recovered.
  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Right, true}));
  EXPECT_EQ(input_->inserted_keys().back(), (platform::KeyInsertion{7, false}));
  EXPECT_TRUE(input_->released_buttons().empty());
  EXPECT_EQ(node_->remote_input.held.size(), 1U);
  EXPECT_FALSE(node_->remote_input.rejected);
  EXPECT_TRUE(sink.contains(Level::Debug, targets::secure_desktop, "Focus Node input recovered"));
}

TEST_F(FocusNodeTest, LosingFocusLetsEverythingUp) {
  focus();
  ASSERT_TRUE(apply(protocol::messages::KeyInput{7, true}));
  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Back, true}));
  ASSERT_TRUE(pointer("b-1", Button{MouseButton::Forward, true}));

  base::log::TestSink sink;
  input_->refuse_button_releases = 1;
  node_->lose_focus();
  EXPECT_TRUE(sink.contains(Level::Debug, targets::secure_desktop, "Focus Node lost Focus"));
  EXPECT_FALSE(input_->has_focus());
  EXPECT_EQ(input_->inserted_keys().back(), (platform::KeyInsertion{7, false}));
  // One button stuck: it stays held, and the next accepted insertion retries it.
  ASSERT_EQ(node_->remote_input.held.size(), 1U);
  EXPECT_TRUE(node_->remote_input.rejected);
  EXPECT_TRUE(sink.contains(Level::Debug, targets::remote_input, "could not release remote input"));

  focus();
  EXPECT_TRUE(node_->remote_input.held.empty());
  EXPECT_FALSE(node_->remote_input.rejected);
  EXPECT_EQ(input_->released_buttons().size(), 2U);
}

// ---- placing Focus for the lease's record

TEST_F(FocusNodeTest, PlacingFocusEntersOnlyWhenNeededAndReleasesOnANewLease) {
  using Record = protocol::messages::FocusRecord;
  const Record on_b1{4, "a", "b", "b-1", 650, 100};
  ASSERT_TRUE(node_->place_focus(std::nullopt, on_b1, topology_, true));
  EXPECT_EQ(node_->focused_screen, "b-1");
  EXPECT_TRUE(input_->has_focus());
  ASSERT_EQ(input_->entered_screens().size(), 1U);

  // The same record again enters nothing while the back-end keeps Focus on that Screen.
  ASSERT_TRUE(apply(protocol::messages::KeyInput{30, true}));
  ASSERT_TRUE(node_->place_focus(on_b1, on_b1, topology_, true));
  EXPECT_EQ(input_->entered_screens().size(), 1U);
  EXPECT_EQ(node_->remote_input.held.size(), 1U);
  // ... and enters again once the back-end lost it.
  input_->set_focus(false);
  ASSERT_TRUE(node_->place_focus(on_b1, on_b1, topology_, true));
  EXPECT_EQ(input_->entered_screens().size(), 2U);

  // A new epoch releases what is held before entering.
  Record next = on_b1;
  next.epoch = 5;
  ASSERT_TRUE(node_->place_focus(on_b1, next, topology_, true));
  EXPECT_TRUE(node_->remote_input.held.empty());
  EXPECT_EQ(input_->inserted_keys().back(), (platform::KeyInsertion{30, false}));

  // Focus moving to another Node gives it up and hides the cursor, once.
  const Record on_a{5, "a", "a", "a-1", 10, 10};
  input_->cursor_changes.clear();
  ASSERT_TRUE(node_->place_focus(next, on_a, topology_, true));
  EXPECT_FALSE(input_->has_focus());
  EXPECT_EQ(node_->focused_screen, std::nullopt);
  EXPECT_EQ(input_->cursor_changes, std::vector<bool>{false});
  ASSERT_TRUE(node_->place_focus(on_a, on_a, topology_, true));
  EXPECT_EQ(input_->cursor_changes, std::vector<bool>{false});
}

TEST_F(FocusNodeTest, PlacingFocusForItsOwnInputSourceOrAMissingScreen) {
  // This Node is the Input source itself: nothing is inserted.
  const protocol::messages::FocusRecord own{1, "b", "b", "b-1", 650, 100};
  ASSERT_TRUE(node_->place_focus(std::nullopt, own, topology_, true));
  EXPECT_TRUE(input_->entered_screens().empty());
  EXPECT_TRUE(input_->inserted_pointers().empty());
  EXPECT_EQ(node_->focused_screen, "b-1");

  const protocol::messages::FocusRecord gone{2, "a", "b", "b-9", 650, 100};
  auto placed = node_->place_focus(own, gone, topology_, true);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "Focused Screen is missing");
  EXPECT_EQ(node_->focused_screen, "b-9");

  // A Node that cannot insert gives Focus up and shows the cursor.
  focus();
  input_->cursor_changes.clear();
  ASSERT_TRUE(node_->place_focus(gone, gone, topology_, false));
  EXPECT_FALSE(input_->has_focus());
  EXPECT_EQ(input_->cursor_changes, std::vector<bool>{true});
}

TEST_F(FocusNodeTest, AReleaseThatFailedIsRetriedUntilNothingIsHeld) {
  focus();
  ASSERT_TRUE(apply(protocol::messages::KeyInput{30, true}));
  input_->fail_key_insertions(1);
  node_->release_held_now();
  EXPECT_TRUE(node_->remote_input.release_pending);
  EXPECT_EQ(node_->remote_input.held.size(), 1U);
  node_->retry_release();
  EXPECT_FALSE(node_->remote_input.release_pending);
  EXPECT_TRUE(node_->remote_input.held.empty());
  node_->retry_release();  // nothing pending: nothing happens
  EXPECT_EQ(input_->inserted_keys().back(), (platform::KeyInsertion{30, false}));
}

TEST_F(FocusNodeTest, TheFocusPositionIsKnownOnlyWithFocus) {
  EXPECT_EQ(node_->focus_position(), std::nullopt);
  focus();
  const auto at = node_->focus_position();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->screen, "b-1");
  node_->end_and_show_cursor();
  EXPECT_EQ(node_->focus_position(), std::nullopt);
  EXPECT_EQ(input_->cursor_changes.back(), true);
}

}  // namespace
}  // namespace quillmere::node
