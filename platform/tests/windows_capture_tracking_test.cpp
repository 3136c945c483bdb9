#include <gtest/gtest.h>

#include "quillmere/platform/simulated_input_system.hpp"
#include "quillmere/platform/windows_capture/tracking.hpp"

namespace quillmere::platform::windows_capture {
namespace {

using Kind = PointerDecision::Kind;
using pointer_action::Button;
using pointer_action::Scroll;

constexpr std::uint32_t scan_ctrl = 0x1D, scan_alt = 0x38, scan_delete = 0x53, scan_l = 0x26,
                        scan_a = 0x1E, scan_win = 0x5B;

struct Tracking : ::testing::Test {
  base::clock::VirtualTime time;
  SimulatedInputSystem system;
  std::pair<EventSender, EventReceiver> channel =
      base::async::bounded_channel<CaptureEvent>(event_capacity);
  TrackingState state{channel.first, system};

  Tracking() { state.set_active(true); }

  std::vector<CaptureEvent> events() {
    std::vector<CaptureEvent> out;
    while (auto e = channel.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  KeyDecision key(std::uint32_t scan, bool pressed, bool extended = false) {
    return state.key_decision(scan, extended, pressed, false);
  }
  PointerDecision button(MouseButton b, bool pressed) {
    return state.pointer_decision({10, 10}, PointerAction{Button{b, pressed}}, false);
  }
};

captured::Key key_event(std::uint16_t usage, bool pressed, std::uint32_t modifiers) {
  return captured::Key{usage, pressed, modifiers};
}

TEST(TrackingRoute, TheRoutingTable) {
  struct Case {
    const char* name;
    bool suppressed;
    bool grabbed;
    SlotState state;
    bool current_epoch;
    bool pressed;
    bool swallow;
    bool send;
  };
  const Case cases[] = {
      {"suppressed, local, pressed (autorepeat)", true, false, SlotState::Local, true, true, true,
       false},
      {"suppressed, local, released", true, false, SlotState::Local, true, false, false, false},
      {"suppressed, held in this epoch", true, false, SlotState::Held, true, true, true, true},
      {"suppressed, held in this epoch, released", true, false, SlotState::Held, true, false, true,
       true},
      {"suppressed, held in an earlier epoch", true, false, SlotState::Held, false, false, true,
       false},
      {"grabbed, local, pressed", false, true, SlotState::Local, true, true, true, false},
      {"grabbed, local, released", false, true, SlotState::Local, true, false, false, false},
      {"grabbed, held in this epoch", false, true, SlotState::Held, true, false, true, true},
      {"grabbed, held in an earlier epoch", false, true, SlotState::Held, false, true, true, false},
      {"both, held", true, true, SlotState::Held, true, true, true, true},
      {"local, local", false, false, SlotState::Local, true, true, false, true},
      {"local, held", false, false, SlotState::Held, true, false, true, false},
      {"held, up", true, true, SlotState::Up, true, false, false, false},
      {"local, up", false, false, SlotState::Up, true, false, false, false},
      {"held, passed", false, true, SlotState::Passed, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route r =
        route(c.suppressed, c.grabbed, Slot{c.state, c.current_epoch ? 7u : 6u}, 7, c.pressed);
    EXPECT_EQ(r.swallow, c.swallow);
    EXPECT_EQ(r.send, c.send);
  }
}

TEST_F(Tracking, KeysFollowTheSlotsAndEpochs) {
  // Local: the key works locally and is reported; Left Control reports Ctrl in its own press.
  EXPECT_EQ(key(scan_ctrl, true), KeyDecision::Pass);
  EXPECT_EQ(key(scan_a, true), KeyDecision::Pass);
  EXPECT_EQ(key(scan_ctrl, false), KeyDecision::Pass);
  EXPECT_EQ(key(scan_a, false), KeyDecision::Pass);
  std::vector<CaptureEvent> got = events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].input, CapturedEvent(key_event(0xE0, true, 1)));
  EXPECT_EQ(got[1].input, CapturedEvent(key_event(0x04, true, 1)));
  EXPECT_EQ(got[2].input, CapturedEvent(key_event(0xE0, false, 0)));
  EXPECT_EQ(got[3].input, CapturedEvent(key_event(0x04, false, 0)));
  EXPECT_EQ(got[0].epoch, 0u);

  // Pressed while grabbed, released after the release advanced the epoch: swallowed, unreported.
  ASSERT_TRUE(state.grab());
  EXPECT_EQ(state.epoch(), 1u);
  EXPECT_EQ(key(scan_a, true), KeyDecision::Swallow);
  state.release(false);
  EXPECT_EQ(state.epoch(), 2u);
  EXPECT_EQ(key(scan_a, false), KeyDecision::Swallow);
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].epoch, 1u);
  EXPECT_EQ(got[0].input, CapturedEvent(key_event(0x04, true, 0)));

  // Pressed while local, then grabbed: autorepeat is swallowed, the release reaches Windows and
  // nothing is reported after the press.
  EXPECT_EQ(key(scan_a, true), KeyDecision::Pass);
  ASSERT_TRUE(state.grab());
  EXPECT_EQ(key(scan_a, true), KeyDecision::Swallow);
  EXPECT_EQ(key(scan_a, false), KeyDecision::Pass);
  EXPECT_EQ(events().size(), 1u);

  // A key the table does not hold (Print Screen) follows the slots but is never reported.
  EXPECT_EQ(key(0x37, true, true), KeyDecision::Swallow);
  EXPECT_EQ(key(0x37, false, true), KeyDecision::Swallow);
  EXPECT_TRUE(events().empty());
}

TEST_F(Tracking, SystemChordsAlwaysReachWindows) {
  ASSERT_TRUE(state.grab());
  EXPECT_EQ(key(scan_ctrl, true), KeyDecision::Swallow);
  EXPECT_EQ(key(scan_alt, true), KeyDecision::Swallow);
  EXPECT_EQ(key(scan_delete, true, true), KeyDecision::Pass);
  EXPECT_EQ(state.key(0x153).state, SlotState::Passed);
  EXPECT_EQ(key(scan_delete, true, true), KeyDecision::Pass);  // autorepeat
  EXPECT_EQ(key(scan_delete, false, true), KeyDecision::Pass);
  EXPECT_EQ(state.key(0x153).state, SlotState::Up);
  EXPECT_EQ(key(scan_ctrl, false), KeyDecision::Swallow);
  EXPECT_EQ(key(scan_alt, false), KeyDecision::Swallow);
  // Delete without Alt is an ordinary held key.
  EXPECT_EQ(key(scan_ctrl, true), KeyDecision::Swallow);
  EXPECT_EQ(key(scan_delete, true, true), KeyDecision::Swallow);
  EXPECT_EQ(key(scan_delete, false, true), KeyDecision::Swallow);
  EXPECT_EQ(key(scan_ctrl, false), KeyDecision::Swallow);
  // Windows+L: L and its release pass; the Windows key follows the rules.
  EXPECT_EQ(key(scan_win, true, true), KeyDecision::Swallow);
  EXPECT_EQ(key(scan_l, true), KeyDecision::Pass);
  EXPECT_EQ(key(scan_l, false), KeyDecision::Pass);
  EXPECT_EQ(key(scan_win, false, true), KeyDecision::Swallow);

  std::vector<std::uint16_t> reported;
  for (const CaptureEvent& e : events()) reported.push_back(std::get<captured::Key>(e.input).key);
  EXPECT_EQ(reported, (std::vector<std::uint16_t>{0xE0, 0xE2, 0xE0, 0xE2, 0xE0, 0x4C, 0x4C, 0xE0,
                                                  0xE3, 0xE3}));
}

TEST_F(Tracking, EpochRules) {
  // Grab with a button down (captured while local) is refused and the epoch stays.
  EXPECT_EQ(button(MouseButton::Left, true).kind, Kind::Pass);
  EXPECT_FALSE(state.grab());
  EXPECT_EQ(state.epoch(), 0u);
  EXPECT_EQ(button(MouseButton::Left, false).kind, Kind::Pass);
  // Release without a place while not grabbed changes nothing; with a place it advances.
  state.release(false);
  EXPECT_EQ(state.epoch(), 0u);
  state.release(true);
  EXPECT_EQ(state.epoch(), 1u);
  // Suppressing twice advances once; un-suppressing advances again.
  state.suppress(true);
  state.suppress(true);
  EXPECT_EQ(state.epoch(), 2u);
  // Grabbing while suppressed, and suppressing while grabbed, do not advance.
  ASSERT_TRUE(state.grab());
  EXPECT_EQ(state.epoch(), 2u);
  state.suppress(false);
  EXPECT_EQ(state.epoch(), 2u);
  state.suppress(true);
  EXPECT_EQ(state.epoch(), 2u);
  state.release(false);  // still suppressed: the end of a grab advances anyway
  EXPECT_EQ(state.epoch(), 3u);
  state.suppress(false);
  EXPECT_EQ(state.epoch(), 4u);
}

TEST_F(Tracking, ButtonsWheelsAndInjectedInput) {
  ASSERT_TRUE(state.grab());
  EXPECT_EQ(button(MouseButton::Right, true).kind, Kind::Swallow);
  EXPECT_EQ(button(MouseButton::Right, false).kind, Kind::Swallow);
  EXPECT_EQ(state.pointer_decision({1, 1}, PointerAction{Scroll{0, -120}}, false).kind,
            Kind::Swallow);
  EXPECT_EQ(state.pointer_decision({1, 1}, std::nullopt, false).kind, Kind::Swallow);
  // The platform's own insertions pass and are never reported.
  EXPECT_EQ(
      state.pointer_decision({1, 1}, PointerAction{Button{MouseButton::Left, true}}, true).kind,
      Kind::Pass);
  EXPECT_EQ(state.key_decision(scan_a, false, true, true), KeyDecision::Pass);
  EXPECT_EQ(state.button(MouseButton::Left).state, SlotState::Up);
  state.release(false);
  EXPECT_EQ(state.pointer_decision({1, 1}, PointerAction{Scroll{120, 0}}, false).kind, Kind::Pass);

  const std::vector<CaptureEvent> got = events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].input, CapturedEvent(captured::Action{Button{MouseButton::Right, true}}));
  EXPECT_EQ(got[1].input, CapturedEvent(captured::Action{Button{MouseButton::Right, false}}));
  EXPECT_EQ(got[2].input, CapturedEvent(captured::Action{Scroll{0, -120}}));
  EXPECT_EQ(got[3].input, CapturedEvent(captured::Action{Scroll{120, 0}}));
  EXPECT_EQ(got[3].epoch, 2u);
}

TEST_F(Tracking, TheQueueFailsAtThe1025thEventAndEverythingPassesAfter) {
  ASSERT_TRUE(state.grab());
  for (std::size_t i = 0; i < event_capacity / 2; ++i) {
    ASSERT_EQ(key(scan_a, true), KeyDecision::Swallow);
    ASSERT_EQ(key(scan_a, false), KeyDecision::Swallow);
  }
  EXPECT_FALSE(state.failure());
  // The 1,025th: the held press cannot be sent, so it goes to Windows rather than nowhere.
  EXPECT_EQ(key(scan_a, true), KeyDecision::Pass);
  EXPECT_EQ(state.failure(), failure_texts::queue_full);
  EXPECT_EQ(key(scan_a, false), KeyDecision::Pass);
  EXPECT_EQ(button(MouseButton::Left, true).kind, Kind::Pass);
  EXPECT_EQ(channel.second.size(), event_capacity);
}

TEST_F(Tracking, NothingLeavesBeforeTheWorkerIsActive) {
  state.set_active(false);
  ASSERT_TRUE(state.grab());
  EXPECT_EQ(key(scan_a, true), KeyDecision::Pass);
  state.raw_motion({0, 0, 10, 10}, {1, 1}, {1, 0});
  EXPECT_TRUE(events().empty());
}

// ---- pointer motion

domain::Screen screen(std::string id, double x, double w, domain::DesktopRect display) {
  domain::Screen s;
  s.id = std::move(id);
  s.node_id = "me";
  s.x = x;
  s.width = w;
  s.height = 340;
  s.system = domain::SystemDisplay{display, {}, false};
  s.pixel_width = static_cast<std::uint32_t>(display.width);
  s.pixel_height = static_cast<std::uint32_t>(display.height);
  return s;
}

// Two displays side by side; on the canvas L (the right display) lies left of R (the left one),
// so leaving L's display to the right is a Hop onto R.
const domain::DesktopRect r_display{0, 0, 1920, 1080};
const domain::DesktopRect l_display{1920, 0, 1920, 1080};
const std::vector<domain::DesktopRect> displays{r_display, l_display};

OwnDisplaysMode planned() {
  return domain::PointerMode::planned(domain::HopPlan{
      "me",
      domain::Topology{0, {screen("l", 0, 600, l_display), screen("r", 600, 600, r_display)}},
      {"me"},
      100,
      0,
      true});
}

TEST_F(Tracking, TheMotionEvaluationTable) {
  struct Case {
    const char* name;
    OwnDisplaysMode mode;
    bool grabbed;
    IntPoint cursor;
    domain::Point point;
    Kind decision;
    std::optional<captured::Motion> motion;
  };
  const Case cases[] = {
      {"walk off: Windows moves the cursor",
       domain::PointerMode::system(),
       false,
       {100, 100},
       {104, 100},
       Kind::Pass,
       std::nullopt},
      {"held input: the motion comes from Raw Input",
       domain::PointerMode::held(),
       true,
       {100, 100},
       {104, 100},
       Kind::Swallow,
       std::nullopt},
      {"the point is the cursor: nothing",
       domain::PointerMode::held(),
       false,
       {100, 100},
       {100, 100},
       Kind::Pass,
       std::nullopt},
      {"on one display: local",
       domain::PointerMode::held(),
       false,
       {100, 100},
       {104, 98},
       Kind::Pass,
       captured::Motion{{104, 98}, {4, -2}, r_display}},
      {"onto the other display: held at the edge",
       domain::PointerMode::held(),
       false,
       {1915, 500},
       {1925, 500},
       Kind::Swallow,
       captured::Motion{{1919, 500}, {10, 0}, r_display}},
      {"planned, inside a display",
       planned(),
       false,
       {2000, 500},
       {2003, 500},
       Kind::Pass,
       captured::Motion{{2003, 500}, {3, 0}, l_display}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedInputSystem sys;
    sys.set_monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
    auto [tx, rx] = base::async::bounded_channel<CaptureEvent>(event_capacity);
    TrackingState s(tx, sys);
    s.set_active(true);
    ASSERT_TRUE(s.set_layout(displays, c.mode));
    if (c.grabbed) {
      ASSERT_TRUE(s.grab());
    }
    sys.set_cursor(c.cursor);
    EXPECT_EQ(s.pointer_decision(c.point, std::nullopt, false).kind, c.decision);
    auto got = rx.try_recv();
    if (c.motion) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->input, CapturedEvent(*c.motion));
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST_F(Tracking, AHopPlacesTheCursorAndIsReportedOnlyWhenThePlacementWorked) {
  system.set_monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  ASSERT_TRUE(state.set_layout(displays, planned()));
  system.set_cursor({3835, 540});
  const PointerDecision d = state.pointer_decision({3839, 540}, std::nullopt, false);
  ASSERT_EQ(d.kind, Kind::Place);
  EXPECT_EQ(d.place, (domain::Point{0, 540}));
  // Until the placement is done every further motion is blocked.
  EXPECT_EQ(state.pointer_decision({3838, 540}, std::nullopt, false).kind, Kind::Swallow);
  EXPECT_TRUE(events().empty());
  state.placement_done(true);
  std::vector<CaptureEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  const auto& hop = std::get<captured::Hop>(got[0].input);
  EXPECT_EQ(hop.position, (domain::Point{3839, 540}));
  EXPECT_EQ(hop.delta, (domain::Point{4, 0}));
  EXPECT_EQ(hop.display, l_display);
  EXPECT_EQ(hop.hop.source, "l");
  EXPECT_EQ(hop.hop.target, "r");
  EXPECT_EQ(hop.hop.cursor, (domain::Point{0, 540}));

  // The timing restarted at the placement: a motion at the same instant is blocked.
  system.set_cursor({0, 540});
  EXPECT_EQ(state.pointer_decision({2, 540}, std::nullopt, false).kind, Kind::Swallow);

  // A Hop whose placement fails is dropped without an event.
  SimulatedInputSystem sys;
  sys.set_monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  auto [tx, rx] = base::async::bounded_channel<CaptureEvent>(event_capacity);
  TrackingState s(tx, sys);
  s.set_active(true);
  ASSERT_TRUE(s.set_layout(displays, planned()));
  sys.set_cursor({3835, 540});
  ASSERT_EQ(s.pointer_decision({3839, 540}, std::nullopt, false).kind, Kind::Place);
  s.placement_done(false);
  s.placement_done(true);  // nothing pending any more
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace quillmere::platform::windows_capture
