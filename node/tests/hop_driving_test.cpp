// Hop driving: staying on the focused Screen, Hopping to another Node and back, native crossings
// between touching displays, and what every completed Hop announces.

#include <gtest/gtest.h>

#include "desk.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/testing/input_source_access.hpp"

namespace quillmere::node {
namespace {

using testing::desk_screen;

class HopDrivingTest : public ::testing::Test {
 protected:
  HopDrivingTest() {
    parts_of(desk_.state).lease().set_current(Focus{7, "a", "a", "a-1", 300, 200}, true);
    parts_of(desk_.state).lease_holding().start_holding(base::clock::Clock::now());
    desk_.input->enter_screen("a-1", 300, 200);
    desk_.input->set_focus(true);
  }

  std::expected<void, std::string> drive(domain::Point pointer,
                                         std::optional<PointerSample> sample = std::nullopt) {
    return desk_.run(desk_.state.drive_hop(pointer, std::move(sample), std::nullopt));
  }
  // Focus on b-1 at (700, 200), as after a Hop there.
  void on_b() {
    parts_of(desk_.state).hop().set_focus(*desk_.state.topology().screen("b-1"), 700, 200);
    desk_.input->set_focus(false);
  }
  std::vector<Focus> announced() {
    std::vector<Focus> out;
    for (const auto& m : sent_)
      if (const auto* f = m.message.get_if<protocol::messages::Focus>()) out.push_back(f->focus);
    return out;
  }
  // What was sent since the last look, Portal attempt messages left out.
  void take() {
    sent_.clear();
    for (auto& m : desk_.links->take()) {
      if (m.message.index() < 11 || m.message.index() > 14) sent_.push_back(std::move(m));
    }
  }

  testing::Desk desk_;
  base::log::TestSink sink_;
  std::vector<testing::SentMessage> sent_;
};

TEST_F(HopDrivingTest, APointerInsideTheScreenStaysAndReachesTheDesktop) {
  ASSERT_TRUE(drive({100, 50}));
  EXPECT_EQ(desk_.input->pointer_position(), (domain::Point{100, 50}));
  EXPECT_EQ(desk_.state.hop().last_local_position, (domain::Point{100, 50}));
  EXPECT_EQ(desk_.capture->grabs, 0);
  take();
  EXPECT_TRUE(sent_.empty());
}

TEST_F(HopDrivingTest, WithNoScreenThatMayTakeFocusBeyondThePointerStaysOnTheEdge) {
  struct Case {
    const char* name;
    std::function<void(testing::Desk&)> arrange;
  };
  const Case cases[] = {
      {"no Screen beyond",
       [](testing::Desk& d) {
         d.edit_topology([](domain::Topology& t) { t.screens.pop_back(); });
       }},
      {"its Node has no link", [](testing::Desk& d) { d.links->unlink("b"); }},
      {"its Node cannot insert",
       [](testing::Desk& d) { parts_of(d.state).sender().cannot_insert.insert("b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Desk desk;
    parts_of(desk.state).lease().set_current(Focus{7, "a", "a", "a-1", 300, 200}, true);
    c.arrange(desk);
    ASSERT_TRUE(desk.run(desk.state.drive_hop({640, 100}, std::nullopt, std::nullopt)));
    EXPECT_EQ(desk.state.hop().focused_screen, "a-1");
    EXPECT_EQ(desk.state.hop().position, (domain::Point{600, 100}));
    EXPECT_EQ(desk.capture->grabs, 0);
  }
}

TEST_F(HopDrivingTest, PastTheRightEdgeFocusGoesToTheOtherNodeAndBack) {
  ASSERT_TRUE(drive({601, 150}));
  EXPECT_EQ(desk_.capture->grabs, 1);
  EXPECT_FALSE(desk_.input->has_focus());
  EXPECT_EQ(desk_.state.hop().focused_node, "b");
  EXPECT_EQ(desk_.state.hop().focused_screen, "b-1");
  EXPECT_EQ(desk_.state.hop().position, (domain::Point{600, 150}));
  take();
  EXPECT_EQ(announced(), (std::vector<Focus>{{7, "a", "b", "b-1", 600, 150}}));
  EXPECT_EQ(desk_.state.lease().current, (Focus{7, "a", "b", "b-1", 600, 150}));
  EXPECT_EQ(
      sink_.find(base::log::Level::Info, targets::hop, "cursor crossed to another screen").size(),
      1u);

  // A move on b that was not sent yet goes out before Focus comes back.
  parts_of(desk_.state).hop().position = domain::Point{610, 300};
  parts_of(desk_.state).hop().pending_pointer = true;
  ASSERT_TRUE(drive({599, 300}));
  ASSERT_EQ(desk_.capture->releases.size(), 1u);
  EXPECT_EQ(desk_.capture->releases[0],
            (platform::ReleasePlace{desk_.topology.screens[0], 600, 300}));
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-1");
  EXPECT_EQ(desk_.input->entered_screens().back(), (platform::EnteredScreen{"a-1", 600, 300}));
  EXPECT_TRUE(desk_.input->has_focus());
  take();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].message, (PeerMessage{protocol::messages::Pointer{"b-1", 610, 300, {}}}));
  EXPECT_EQ(announced(), (std::vector<Focus>{{7, "a", "a", "a-1", 600, 300}}));
}

TEST_F(HopDrivingTest, ARefusedGrabLeavesFocusHere) {
  desk_.capture->grab_answer = false;
  ASSERT_TRUE(drive({601, 150}));
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-1");
  take();
  EXPECT_TRUE(sent_.empty());
}

TEST_F(HopDrivingTest, ARefusedReleaseOnTheWayBackRestoresLocalFocus) {
  on_b();
  desk_.capture->release_answer = false;
  ASSERT_TRUE(drive({599, 300}));
  EXPECT_EQ(desk_.capture->releases.size(), 2u);
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-1");
  EXPECT_TRUE(desk_.input->has_focus());
}

TEST_F(HopDrivingTest, TouchingDisplaysOfOneRemoteNodeGetANativeHop) {
  desk_.edit_topology([](domain::Topology& t) {
    t.screens = {desk_screen("a-1", "a", 0, 0, domain::DesktopRect{0, 0, 1920, 1280}),
                 desk_screen("b-1", "b", 600, 0, domain::DesktopRect{0, 0, 1920, 1280}),
                 desk_screen("b-2", "b", 1200, 0, domain::DesktopRect{1920, 0, 1920, 1280})};
  });
  on_b();
  ASSERT_TRUE(drive({1201, 100}));
  take();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].message, (PeerMessage{protocol::messages::Pointer{"b-1", 1200, 100, {}}}));
  EXPECT_EQ(sent_[1].message,
            (PeerMessage{protocol::messages::NativeHop{"b-2", 1200, 100, domain::Edge::Right}}));
  EXPECT_EQ(announced(), (std::vector<Focus>{{7, "a", "b", "b-2", 1200, 100}}));

  // Without system transitions it is a plain Hop: no NativeHop.
  desk_.transitions(false);
  ASSERT_TRUE(drive({1199, 100}));
  take();
  for (const auto& m : sent_) EXPECT_EQ(m.message.get_if<protocol::messages::NativeHop>(), nullptr);
  EXPECT_EQ(desk_.state.hop().focused_screen, "b-1");
}

TEST_F(HopDrivingTest, BetweenOwnDisplays) {
  desk_.edit_topology([](domain::Topology& t) {
    t.screens.push_back(desk_screen("a-2", "a", 0, 400, domain::DesktopRect{0, 1280, 1920, 1280}));
  });
  PointerSample still_on_source;
  still_on_source.kind = PointerSample::Kind::LocalMotion;
  still_on_source.desktop = domain::Point{960, 1270};
  PointerSample on_target = still_on_source;
  on_target.desktop = domain::Point{960, 1300};

  // The capture walks the displays itself: nothing happens here.
  desk_.transitions(false);
  parts_of(desk_.state).capture().set_carries_own_displays(true);
  ASSERT_TRUE(drive({300, 401}, on_target));
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-1");

  // The system moves the cursor: Focus follows once it is on the target display.
  desk_.transitions(true);
  ASSERT_TRUE(drive({300, 401}, still_on_source));
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-1");
  ASSERT_TRUE(drive({300, 401}, on_target));
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-2");
  EXPECT_EQ(desk_.state.hop().position, (domain::Point{300, 400 + 20 * 400.0 / 1280}));
  EXPECT_TRUE(desk_.capture->releases.empty());
}

TEST_F(HopDrivingTest, ACompletedHopNeedsTheLeaseRecord) {
  parts_of(desk_.state).lease() = InputLease{};
  auto driven = drive({601, 150});
  ASSERT_FALSE(driven);
  EXPECT_EQ(driven.error(), "driving");
  parts_of(desk_.state).hop().focused_screen = "gone";
  EXPECT_EQ(drive({601, 150}).error(), "focused Screen");
}

}  // namespace
}  // namespace quillmere::node
