// Focus coordination: new Focus records from the lease, the hand-over with a queued Hop, and
// admission (the recovery when a Node is lost is in focus_recovery_test.cpp).

#include <gtest/gtest.h>

#include "focus_fixture.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/testing/input_source_access.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;
using protocol::messages::pointer_action::Button;
using testing::FocusCoordinationTest;

TEST_F(FocusCoordinationTest, TheSameLeaseAgainLogsNothingAndKeepsWhatWaits) {
  driving_b();
  desk_.state.queue_hop(domain::Point{1, 1});
  parts_of(desk_.state).hop().pending_pointer = true;
  parts_of(desk_.state).hop().held_buttons.insert(protocol::messages::MouseButton::Left);
  coordinate(Focus{3, "a", "b", "b-1", 710, 200}, false);
  EXPECT_FALSE(sink_.contains(base::log::Level::Info, targets::coordination, "Input lease"));
  EXPECT_TRUE(desk_.state.queued_hop());
  EXPECT_TRUE(desk_.state.hop().pending_pointer);
  EXPECT_FALSE(desk_.state.hop().held_buttons.empty());
}

TEST_F(FocusCoordinationTest, AnotherInputSourceReleasesTheCaptureAndClearsWhatWasPressed) {
  driving_b();
  parts_of(desk_.state).hop().pending_pointer = true;
  parts_of(desk_.state).hop().held_buttons.insert(protocol::messages::MouseButton::Left);
  desk_.state.queue_hop(domain::Point{1, 1});
  coordinate(Focus{4, "b", "b", "b-1", 700, 200}, true);
  EXPECT_TRUE(sink_.contains(base::log::Level::Info, targets::coordination, "Input lease"));
  ASSERT_EQ(desk_.capture->releases.size(), 1u);
  EXPECT_EQ(desk_.capture->releases[0], std::nullopt);
  EXPECT_FALSE(desk_.state.holding());
  EXPECT_FALSE(desk_.state.hop().pending_pointer);
  EXPECT_TRUE(desk_.state.hop().held_buttons.empty());
  EXPECT_FALSE(desk_.state.queued_hop());
  // Local input is held back while another Node drives input.
  EXPECT_EQ(desk_.capture->suppressions.back(), true);
}

TEST_F(FocusCoordinationTest, AHopQueuedDuringTheHandOverIsDrivenOnceItCompletes) {
  parts_of(desk_.state).lease().set_current(Focus{3, "b", "b", "b-1", 700, 200}, true);
  // b offers the lease (lease data): this Node takes it over but is not the Input source yet.
  coordinate(Focus{4, "a", "b", "b-1", 700, 200}, false);
  EXPECT_FALSE(desk_.state.holding());
  EXPECT_FALSE(desk_.run(desk_.state.admit_input(base::clock::Clock::now(), true)));
  desk_.state.queue_hop(domain::Point{300, 100});  // an older Hop, replaced by the newer one
  desk_.state.queue_hop(domain::Point{599, 250});  // back from b-1 onto a-1
  sent();
  // The commit: the hand-over completes and the queued Hop is driven inside it.
  coordinate(Focus{4, "a", "b", "b-1", 700, 200}, true);
  EXPECT_TRUE(desk_.state.holding());
  EXPECT_FALSE(desk_.state.queued_hop());
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-1");
  const auto out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), (PeerMessage{protocol::messages::Focus{{4, "a", "a", "a-1", 600, 250}}}));
}

TEST_F(FocusCoordinationTest, AdmissionByEventTime) {
  parts_of(desk_.state).lease().set_current(Focus{1, "a", "a", "a-1", 300, 200}, true);
  const base::clock::TimePoint since = base::clock::Clock::now();
  parts_of(desk_.state).lease_holding().start_holding(since);
  EXPECT_TRUE(desk_.run(desk_.state.admit_input(since, false)));
  EXPECT_FALSE(desk_.run(desk_.state.admit_input(since - 1ns, false)));
  EXPECT_TRUE(desk_.run(desk_.state.admit_input(since - 1ns, true)));
  // While the capture is not fully usable nothing is admitted.
  desk_.status.modify([](InputSourceStatus& s) { s.capture.message = "Capture has not started."; });
  EXPECT_FALSE(desk_.run(desk_.state.admit_input(since, false)));
}

TEST_F(FocusCoordinationTest, WithoutALeaseTheFirstEventTakesItWithEpochOne) {
  EXPECT_FALSE(desk_.run(desk_.state.admit_input(base::clock::Clock::now(), false)));
  ASSERT_TRUE(desk_.state.lease().current);
  EXPECT_EQ(desk_.state.lease().current->epoch, 1u);
  EXPECT_EQ(desk_.state.lease().current->input_source, "a");
  EXPECT_TRUE(desk_.state.holding());
  const auto out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), (PeerMessage{protocol::messages::Focus{{1, "a", "a", "a-1", 300, 200}}}));
}

TEST_F(FocusCoordinationTest, WhileAClaimWaitsForItsScreenLocalInputClaimsNothing) {
  parts_of(desk_.state).lease().unplaced = UnplacedClaim{"b", Focus{1, "b", "b", "b-9", 10, 10}};
  EXPECT_FALSE(desk_.run(desk_.state.admit_input(base::clock::Clock::now(), false)));
  EXPECT_FALSE(desk_.state.lease().current);
  EXPECT_TRUE(sent().empty());
}

TEST_F(FocusCoordinationTest, FocusComesHomeWhenTheFocusNodeIsGoneOrCannotInsert) {
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "gone" : "cannot insert");
    testing::Desk desk;
    base::log::TestSink sink;
    parts_of(desk.state).lease().set_current(Focus{3, "a", "b", "b-1", 700, 200}, true);
    parts_of(desk.state).lease_holding().start_holding(base::clock::Clock::now());
    parts_of(desk.state).hop().set_focus(*desk.state.topology().screen("b-1"), 700, 200);
    if (gone) {
      desk.links->unlink("b");
      // The next input event finds the Focus Node unreachable.
      ASSERT_TRUE(
          desk.run(desk.state.apply_local_input(LocalEvent{platform::captured::Key{30, true, 0}})));
    } else {
      parts_of(desk.state).sender().cannot_insert.insert("b");
      desk.run(desk.state.leave_refusing_node());
    }
    EXPECT_TRUE(sink.contains(base::log::Level::Info, targets::coordination,
                              "returning Focus to the Input source"));
    EXPECT_EQ(desk.state.hop().focused_screen, "a-1");
    EXPECT_EQ(desk.capture->releases.size(), 1u);
    EXPECT_TRUE(desk.input->has_focus());
  }
}

TEST_F(FocusCoordinationTest, APointerPositionWhileAButtonIsHeldDoesNotHop) {
  driving_b();
  parts_of(desk_.state).hop().held_buttons.insert(protocol::messages::MouseButton::Left);
  ASSERT_TRUE(desk_.run(desk_.state.apply_local_input(LocalEvent{PointerPosition{{599, 100}}})));
  EXPECT_EQ(desk_.state.hop().focused_screen, "b-1");
}

TEST_F(FocusCoordinationTest, ALeaseResetEndsFocusHere) {
  driving_b();
  desk_.run(desk_.state.reset_lease());
  EXPECT_FALSE(desk_.state.lease().current);
  EXPECT_FALSE(desk_.state.holding());
  EXPECT_FALSE(desk_.input->cursor_hidden());
}

TEST_F(FocusCoordinationTest, OwnDisplaysAskAgainAfterARefusal) {
  desk_.capture->suppress_answer = false;
  desk_.run(desk_.state.sync_own_displays());
  desk_.run(desk_.state.sync_own_displays());
  EXPECT_EQ(desk_.capture->suppressions, (std::vector<bool>{true, true}));
  EXPECT_EQ(desk_.capture->modes.size(), 1u);  // the crossing settings were accepted once
  desk_.capture->suppress_answer = true;
  desk_.run(desk_.state.sync_own_displays());
  desk_.run(desk_.state.sync_own_displays());
  EXPECT_EQ(desk_.capture->suppressions.size(), 3u);
}

}  // namespace
}  // namespace quillmere::node
