// Local pointer samples on the Input source: converting captured events, moving the pointer on a
// remote Focus Node, leaving the Screen, and the corner drift after a Hop past a corner.

#include "quillmere/node/pointer_sample.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

#include "desk.hpp"
#include "quillmere/node/testing/input_source_access.hpp"
#include "quillmere/package/declaration.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;
using protocol::messages::pointer_action::Button;
using testing::desk_screen;

const base::clock::TimePoint t0{std::chrono::seconds(100)};

// A timed motion on a remote Screen of 600 mm shown on a 1920 px display (3.2 px per mm).
PointerSample motion(double dx, double dy, base::clock::TimePoint at,
                     PointerSample::Kind kind = PointerSample::Kind::RemoteMotion) {
  PointerSample s;
  s.kind = kind;
  s.at = at;
  s.display = DisplaySize{1920, 1280};
  s.delta = domain::Point{dx, dy};
  return s;
}

PointerSample button(bool pressed) {
  PointerSample s;
  s.kind = PointerSample::Kind::Action;
  s.action = Button{protocol::messages::MouseButton::Left, pressed};
  return s;
}

class PointerSampleTest : public ::testing::Test {
 protected:
  // Focus on b-1 at (605, 200), 5 mm right of its left border; a-1 lies beyond that border.
  void focus_remote() {
    parts_of(desk_.state).hop().set_focus(desk_.topology.screens[1], 605, 200);
  }

  std::optional<domain::Point> step(const PointerSample& s, double min_speed = 500) {
    return parts_of(desk_.state)
        .hop()
        .step_pointer(s, desk_.topology.screens[1], true, *desk_.input, desk_.state.sender(),
                      min_speed);
  }

  testing::Desk desk_;
};

TEST_F(PointerSampleTest, ARemotePointerLeavesOneMillimetreBeyondTheBorderOnlyWithSpeed) {
  focus_remote();
  // 10 mm in 1/60 s on 3.2 px per mm: 1920 px/s, above the minimum speed.
  EXPECT_EQ(step(motion(-10, 0, t0)), (domain::Point{599, 200}));
  EXPECT_EQ(desk_.state.hop().position, (domain::Point{600, 200}));
  EXPECT_TRUE(desk_.state.hop().pending_pointer);

  focus_remote();
  parts_of(desk_.state).hop().last_motion = t0 - 200ms;  // dt 0.05 s: 640 px/s, below 3000
  EXPECT_EQ(step(motion(-10, 0, t0), 3000), std::nullopt);
  EXPECT_EQ(desk_.state.hop().position, (domain::Point{600, 200}));
}

TEST_F(PointerSampleTest, ButtonsHeldRemotelyKeepThePointerAndAreSentOnce) {
  focus_remote();
  step(button(true));
  step(button(true));  // already held: nothing
  EXPECT_EQ(step(motion(-50, 0, t0)), std::nullopt);
  step(button(false));
  step(button(false));  // not held: nothing
  const auto sent = desk_.links->take();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent) EXPECT_NE(m.message.get_if<protocol::messages::Pointer>(), nullptr);
  EXPECT_EQ(std::get<Button>(sent[1].message.get_if<protocol::messages::Pointer>()->action).pressed,
            false);
}

TEST_F(PointerSampleTest, VelocityTimeStep) {
  EXPECT_DOUBLE_EQ(sample_dt(std::nullopt, t0), 1.0 / 60.0);
  EXPECT_DOUBLE_EQ(sample_dt(t0 - std::chrono::microseconds(200), t0), 1.0 / 60.0);
  EXPECT_DOUBLE_EQ(sample_dt(t0 - 200ms, t0), 0.05);
  EXPECT_DOUBLE_EQ(sample_dt(t0 - 10ms, t0), 0.01);
}

TEST_F(PointerSampleTest, AMissingFocusedScreenFailsEverySample) {
  parts_of(desk_.state).hop().focused_screen = "gone";
  auto applied = desk_.state.apply_pointer_sample(motion(1, 0, t0));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Focused Screen is missing");
}

TEST_F(PointerSampleTest, ALocalMotionMovesTheDesktopPointerAndFeedsThePortalDecision) {
  desk_.with_portals();
  PointerSample s = motion(2, 0, t0, PointerSample::Kind::LocalMotion);
  s.position = domain::Point{300, 200};
  s.desktop = domain::Point{960, 640};
  auto applied = desk_.state.apply_pointer_sample(s);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->crossing, std::nullopt);
  EXPECT_EQ(desk_.input->pointer_position(), (domain::Point{300, 200}));
  EXPECT_EQ(desk_.state.hop().last_local_position, (domain::Point{300, 200}));
}

// The attempt goes to b with the Portal the Group's choice picks, with that Portal's size and
// timing: without its package installed, the built-in window (not a window of no size that ends
// as it starts).
TEST_F(PointerSampleTest, AnAttemptTowardAnotherNodeCarriesThePortalTheGroupChose) {
  desk_.with_portals();
  ASSERT_TRUE(desk_.replica->set_portal_choice(domain::PortalChoiceMode::same, "ripple"));
  std::optional<protocol::messages::AttemptStart> start;
  // Toward b-1 at 1000 mm/s (3.2 px per mm) until the attempt starts.
  for (int i = 0; i < 20 && !start; ++i) {
    PointerSample s = motion(8, 0, t0 + i * 8ms, PointerSample::Kind::LocalMotion);
    s.position = domain::Point{430.0 + 8 * i, 200};
    s.desktop = domain::Point{(430.0 + 8 * i) * 3.2, 640};
    ASSERT_TRUE(desk_.state.apply_pointer_sample(s));
    for (const auto& m : desk_.links->take()) {
      if (const auto* found = m.message.get_if<protocol::messages::AttemptStart>()) {
        EXPECT_EQ(m.to, "b");
        start = *found;
      }
    }
  }
  ASSERT_TRUE(start);
  EXPECT_EQ(start->look->portal, "ripple");
  EXPECT_EQ(start->look->window, package::builtin_window());
  EXPECT_GT(start->look->window.depth, 0);
  EXPECT_GT(start->look->window.fade_out, 0);
}

TEST_F(PointerSampleTest, AMotionOnAnotherOwnDisplaySwitchesTheFocusedScreen) {
  domain::Screen second = desk_screen("a-2", "a", 0, 400, domain::DesktopRect{0, 1280, 1920, 1280});
  desk_.edit_topology([&](domain::Topology& t) { t.screens.push_back(second); });
  EXPECT_TRUE(hop::switch_local_display(desk_.state.topology(), "a", parts_of(desk_.state).hop(),
                                        *desk_.input, domain::Point{960, 1280}));
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-2");
  EXPECT_EQ(desk_.state.hop().position, (domain::Point{300, 400}));
  EXPECT_EQ(desk_.input->current_screen(), "a-2");
  // The focused display itself, or no display: nothing.
  EXPECT_FALSE(hop::switch_local_display(desk_.state.topology(), "a", parts_of(desk_.state).hop(),
                                         *desk_.input, domain::Point{10, 1300}));
  EXPECT_FALSE(hop::switch_local_display(desk_.state.topology(), "a", parts_of(desk_.state).hop(),
                                         *desk_.input, domain::Point{5000, 10}));
}

TEST_F(PointerSampleTest, ConvertingCapturedEvents) {
  platform::CapturedInput moved{
      platform::captured::Motion{{960, 640}, {19.2, 0}, {0, 0, 1920, 1280}}, t0};
  auto converted = hop::convert_sample(desk_.state, moved);
  ASSERT_TRUE(converted);
  const auto& s = std::get<PointerSample>(*converted);
  EXPECT_EQ(s.kind, PointerSample::Kind::LocalMotion);
  EXPECT_EQ(s.position, (domain::Point{300, 200}));
  EXPECT_DOUBLE_EQ(s.delta.x, 6);

  platform::CapturedInput key{platform::captured::Key{30, true, 0}, t0};
  EXPECT_TRUE(
      std::holds_alternative<platform::captured::Key>(*hop::convert_sample(desk_.state, key)));

  parts_of(desk_.state).hop().focused_screen = "gone";
  EXPECT_EQ(hop::convert_sample(desk_.state, moved), std::nullopt);
}

TEST_F(PointerSampleTest, RemoteMotionMovesByTheHandsDisplayScale) {
  // b-1 is half as wide as a-1 in millimetres: the hand's 19.2 px on a-1's display (3.2 px per
  // mm) are 6 mm wherever the pointer is, and the sample's speed stays in the hand's pixels. A
  // display the Topology does not show yet is taken at the scale of the Screen Focus last had here.
  desk_.edit_topology([](domain::Topology& t) { t.screens[1].width = 300; });
  parts_of(desk_.state).hop().set_focus(desk_.state.topology().screens[1], 700, 200);
  for (const auto& [at, display] :
       {std::pair{domain::Point{1919, 640}, domain::DesktopRect{0, 0, 1920, 1280}},
        std::pair{domain::Point{5100, 10}, domain::DesktopRect{5000, 0, 800, 600}}}) {
    const platform::CapturedInput moved{platform::captured::Motion{at, {19.2, 0}, display}, t0};
    auto converted = hop::convert_sample(desk_.state, moved);
    ASSERT_TRUE(converted);
    const auto& s = std::get<PointerSample>(*converted);
    EXPECT_EQ(s.kind, PointerSample::Kind::RemoteMotion);
    EXPECT_DOUBLE_EQ(s.delta.x, 6) << display.x;
    EXPECT_DOUBLE_EQ(s.display.width, 3.2 * 300) << display.x;
  }
}

// ---- corner drift

TEST(CornerDriftTest, ArmedOnlyPastTheTargetsCorner) {
  const domain::Screen source = desk_screen("a-1", "a", 0);
  const domain::Screen below_right = desk_screen("b-1", "b", 600, 400);
  // Crossing at y 350, 50 mm above the target's span: the angle is limited to 60 degrees.
  auto drift = corner_drift::arm(source, below_right, 601, 350, t0);
  ASSERT_TRUE(drift);
  EXPECT_EQ(drift->axis, 1);
  EXPECT_EQ(drift->sign, 1.0);
  EXPECT_NEAR(drift->slope, std::tan(std::numbers::pi / 3), 1e-12);
  EXPECT_EQ(drift->start, t0);
  // Facing the target's span, or targets that do not lie beside the source: no drift.
  EXPECT_EQ(corner_drift::arm(source, below_right, 601, 500, t0), std::nullopt);
  EXPECT_EQ(corner_drift::arm(source, desk_screen("o", "b", 300, 100), 601, 350, t0), std::nullopt);
  auto left = corner_drift::arm(below_right, source, 599, 450, t0);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->sign, -1.0);
}

TEST(CornerDriftTest, AdjustCases) {
  const domain::Screen focused = desk_screen("b-1", "b", 600);
  struct Case {
    const char* name;
    PointerSample sample;
    bool attempt_waiting;
    bool stays_on;
    double added;  // to y and dy
  };
  PointerSample untimed = motion(4, 0, t0 + 10ms, PointerSample::Kind::Untimed);
  const Case cases[] = {
      {"a fast push bends along the slope", motion(4, 0, t0 + 10ms), false, true, 2.0},
      {"a push back within 120 ms keeps the drift, adds nothing", motion(-4, 0, t0 + 10ms), false,
       true, 0.0},
      {"120 ms after the Hop it ends however fast", motion(4, 0, t0 + 120ms), false, false, 0.0},
      {"an attempt waiting for its end keeps it later", motion(4, 0, t0 + 300ms), true, true, 2.0},
      {"a push slower than the threshold ends it", motion(1, 0, t0 + 10ms), false, false, 0.0},
      {"an untimed sample ends it", untimed, false, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HopState hop = HopState::create(focused);
    hop.drift = CornerDrift{t0, 1.0, 0.5, 1};
    const corner_drift::Adjusted out =
        corner_drift::adjust(hop, c.sample, focused, c.attempt_waiting, 500);
    EXPECT_EQ(hop.drift.start.has_value(), c.stays_on);
    EXPECT_EQ(out.moved, c.added != 0.0);
    EXPECT_DOUBLE_EQ(out.sample.delta.y, c.sample.delta.y + c.added);
    EXPECT_DOUBLE_EQ(out.sample.position.y, c.sample.position.y + c.added);
  }
}

}  // namespace
}  // namespace quillmere::node
