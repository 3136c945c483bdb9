// Focus recovery: losing the Focus Node or the Input source, and taking over with the next
// epoch.

#include <gtest/gtest.h>

#include <limits>

#include "focus_fixture.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/testing/input_source_access.hpp"

namespace quillmere::node {
namespace {

using testing::FocusCoordinationTest;

class RecoveryTest : public FocusCoordinationTest {
 protected:
  RecoveryTest() {
    desk_.links->link("c");
    // c drove input onto b and is gone now.
    parts_of(desk_.state).lease().set_current(Focus{5, "c", "b", "b-1", 650, 120}, true);
    desk_.links->unlink("c");
  }
};

TEST_F(RecoveryTest, TheLinkedFocusNodeIsAskedOnceAndItsAnswerKeepsFocusThere) {
  desk_.run(desk_.state.recover_input_source());
  desk_.run(desk_.state.recover_input_source());
  EXPECT_EQ(sent(), (std::vector<PeerMessage>{protocol::messages::FocusQuery{5, "c"}}));
  desk_.run(desk_.state.take_over(protocol::messages::ScreenPoint{"b-1", 640, 110}));
  EXPECT_EQ(desk_.state.lease().current, (Focus{6, "a", "b", "b-1", 640, 110}));
  EXPECT_TRUE(desk_.state.holding());
  EXPECT_EQ(desk_.state.hop().focused_screen, "b-1");
  EXPECT_EQ(desk_.state.hop().position, (domain::Point{640, 110}));
}

TEST_F(RecoveryTest, AnAnswerOnAScreenUnknownHereIsDroppedAndFocusComesHome) {
  // b answers with a point on a Screen of its own that has not reached this Node yet.
  parts_of(desk_.state).hop().last_local_position = domain::Point{100, 100};
  desk_.run(desk_.state.take_over(protocol::messages::ScreenPoint{"b-2", 40, 30}));
  EXPECT_TRUE(sink_.contains(base::log::Level::Warn, targets::input_source,
                             "ignored a Screen this Node does not know"));
  EXPECT_EQ(desk_.state.lease().current, (Focus{6, "a", "a", "a-1", 100, 100}));
  // This Node drives input, and every member learns it.
  EXPECT_TRUE(desk_.state.holding());
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-1");
  EXPECT_TRUE(desk_.input->has_focus());
  const auto out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), (PeerMessage{protocol::messages::Focus{{6, "a", "a", "a-1", 100, 100}}}));
}

TEST_F(RecoveryTest, WithTheFocusNodeGoneTooFocusComesHomeAtOnce) {
  desk_.links->unlink("b");
  parts_of(desk_.state).hop().last_local_position = domain::Point{100, 100};
  desk_.run(desk_.state.recover_input_source());
  EXPECT_EQ(desk_.state.lease().current, (Focus{6, "a", "a", "a-1", 100, 100}));
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-1");
  // A second takeover raises the epoch by exactly one again.
  desk_.run(desk_.state.take_over(std::nullopt));
  EXPECT_EQ(desk_.state.lease().current->epoch, 7u);
}

TEST_F(RecoveryTest, AsTheFocusNodeThisNodeTakesOverWithItsOwnPoint) {
  parts_of(desk_.state).lease().set_current(Focus{5, "c", "a", "a-1", 650, 120}, true);
  parts_of(desk_.state).placement().node().focused_screen = "a-1";
  desk_.input->enter_screen("a-1", 200, 150);
  desk_.input->set_focus(true);
  desk_.run(desk_.state.recover_input_source());
  const auto out = sent();
  for (const auto& m : out) EXPECT_EQ(m.get_if<protocol::messages::FocusQuery>(), nullptr);
  EXPECT_EQ(desk_.state.lease().current, (Focus{6, "a", "a", "a-1", 200, 150}));
}

TEST_F(RecoveryTest, NothingWhileTheInputSourceIsLinkedOrAtTheLargestEpoch) {
  desk_.links->link("c");
  desk_.run(desk_.state.recover_input_source());
  EXPECT_TRUE(sent().empty());
  parts_of(desk_.state)
      .lease()
      .set_current(Focus{std::numeric_limits<std::uint64_t>::max(), "c", "b", "b-1", 0, 0}, true);
  desk_.run(desk_.state.take_over(std::nullopt));
  EXPECT_EQ(desk_.state.lease().current->input_source, "c");
}

}  // namespace
}  // namespace quillmere::node
