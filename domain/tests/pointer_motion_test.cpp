#include "quillmere/domain/pointer_motion.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "quillmere/domain/nearest.hpp"
#include "quillmere/domain/testing/fixtures.hpp"

namespace quillmere::domain {
namespace {

using testing::make_screen;
using testing::make_topology;
using testing::with_display;
using Kind = MotionStep::Kind;

constexpr std::uint64_t ms = 1'000'000;

TEST(PointerMotion, StepTimeBase) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> previous;
    std::uint64_t now;
    double dt;
  };
  const Case cases[] = {
      {"first step", std::nullopt, 5 * ms, 1.0 / 60.0},
      {"0.2 ms apart", 10 * ms, 10 * ms + 200'000, 1.0 / 60.0},
      {"exactly 0.5 ms apart", 10 * ms, 10 * ms + 500'000, 1.0 / 60.0},
      {"10 ms apart", 10 * ms, 20 * ms, 0.01},
      {"100 ms apart", 10 * ms, 110 * ms, 0.05},
      {"clock went back", 10 * ms, 5 * ms, 1.0 / 60.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(pointer_motion::step_seconds(c.previous, c.now), c.dt);
  }
}

TEST(PointerMotion, DisplayAtAndKeepOnDisplay) {
  const std::vector<DesktopRect> displays{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  struct Case {
    const char* name;
    Point point;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {"on the shared border: the display that starts there", {1920, 500}, 1},
      {"inside the first", {100, 100}, 0},
      {"beyond the right end", {5000, 500}, 1},
      {"above both, nearer the first", {100, -50}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pointer_motion::display_index(displays, c.point), c.index);
  }
  EXPECT_FALSE(pointer_motion::display_at({}, {1, 1}));
  const DesktopRect only{0, 0, 10, 10};
  EXPECT_EQ(pointer_motion::display_at(std::span(&only, 1), {500, 500}), only);

  EXPECT_EQ(pointer_motion::keep_on_display(displays, {1940, 500}, {40, 0}), (Point{1919, 500}));
  EXPECT_FALSE(
      pointer_motion::keep_on_display(displays, {1900, 500}, {40, 0}));  // stays on its display
  EXPECT_FALSE(pointer_motion::keep_on_display(displays, {1900, -20}, {0, -40}));  // on no display
}

// This Node ("me") has L and R side by side on the canvas (R right of L) while the system puts
// R's display to the left of L's. Another Node's Screen lies below L.
struct Desk {
  DesktopRect l_display{1920, 0, 1920, 1080};
  DesktopRect r_display{0, 0, 1920, 1080};
  std::vector<DesktopRect> displays{r_display, l_display};
  Topology topology = make_topology({
      with_display(make_screen("l", "me", 0, 0, 600, 340), l_display, true),
      with_display(make_screen("r", "me", 600, 0, 600, 340), r_display),
      make_screen("o", "other", 0, 340, 600, 340),
  });

  HopPlan plan(double min_speed = 100, double window_span = 0) const {
    return HopPlan{"me", topology, {"me", "other"}, min_speed, window_span, true};
  }
  MotionState state(double min_speed = 100) const {
    MotionState s;
    pointer_motion::set_layout(s, PointerMode::planned(plan(min_speed)));
    return s;
  }
};

TEST(PointerMotion, HopBetweenOwnScreensArrangedDifferentlyFromTheSystem) {
  const Desk desk;
  MotionState state = desk.state();
  // Within one pixel of the right border of L's display, moving right at 240 px/s.
  const MotionStep step =
      pointer_motion::step(state, 100 * ms, desk.displays, {3839, 540}, {4, 0}, false);
  ASSERT_EQ(step.kind, Kind::Hop);
  EXPECT_EQ(*step.hop, (PlannedHop{"l", "r", {601, 170}, {600, 170}, {0, 540}}));
  EXPECT_TRUE(state.hopped);
  EXPECT_EQ(pointer_motion::step(state, 110 * ms, desk.displays, {3839, 540}, {4, 0}, false).kind,
            Kind::Suppressed);
  EXPECT_EQ(state.last, 100 * ms);  // a swallowed step leaves the time base alone
  state.hopped = false;
  EXPECT_NE(pointer_motion::step(state, 120 * ms, desk.displays, {100, 540}, {-4, 0}, false).kind,
            Kind::Suppressed);
}

TEST(PointerMotion, StepsThatDoNotHop) {
  const Desk desk;
  struct Case {
    const char* name;
    double min_speed;
    std::vector<DesktopRect> displays;
    Point position, delta;
    MotionStep::Kind kind;
    Point move_to;
  };
  const Desk below = [] {
    Desk d;
    // The system puts R's display below L's this time.
    d.r_display = {1920, 1080, 1920, 1080};
    d.displays = {d.l_display, d.r_display};
    d.topology.screens[1].system->bounds = d.r_display;
    return d;
  }();
  const Case cases[] = {
      {"slower than the minimum speed", 1000, desk.displays, {3839, 540}, {4, 0}, Kind::Pass, {}},
      {"through an edge no Screen faces", 100, desk.displays, {2880, 0}, {0, -4}, Kind::Pass, {}},
      {"towards another Node's Screen", 100, desk.displays, {2880, 1079}, {0, 4}, Kind::Pass, {}},
      {"another Node's Screen, carried onto a display",
       100,
       below.displays,
       {2880, 1082},
       {0, 4},
       Kind::MoveTo,
       {2880, 1079}},
      {"inside the display", 100, desk.displays, {2880, 540}, {4, 0}, Kind::Pass, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Desk& d = c.displays.size() == 2 && c.displays[1] == below.r_display ? below : desk;
    MotionState state = d.state(c.min_speed);
    const MotionStep step =
        pointer_motion::step(state, 100 * ms, c.displays, c.position, c.delta, false);
    EXPECT_EQ(step.kind, c.kind);
    if (c.kind == Kind::MoveTo) {
      EXPECT_EQ(step.position, c.move_to);
    }
    EXPECT_FALSE(state.hopped);
  }
}

TEST(PointerMotion, ModesHoldAndSkip) {
  const Desk desk;
  const std::vector<DesktopRect> side_by_side{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  MotionState state;
  EXPECT_EQ(pointer_motion::step(state, 1 * ms, side_by_side, {1940, 5}, {40, 0}, false).kind,
            Kind::Pass);
  pointer_motion::set_layout(state, PointerMode::held());
  const MotionStep held =
      pointer_motion::step(state, 2 * ms, side_by_side, {1940, 5}, {40, 0}, false);
  EXPECT_EQ(held.kind, Kind::MoveTo);
  EXPECT_EQ(held.position, (Point{1919, 5}));
  EXPECT_EQ(pointer_motion::step(state, 3 * ms, side_by_side, {1940, 5}, {40, 0}, true).kind,
            Kind::Pass);
  EXPECT_EQ(state.last, 3 * ms);

  state.hold_until = 10 * ms;
  EXPECT_EQ(pointer_motion::step(state, 10 * ms, side_by_side, {1940, 5}, {40, 0}, false).kind,
            Kind::Suppressed);
  EXPECT_EQ(state.last, 3 * ms);
  EXPECT_EQ(pointer_motion::step(state, 11 * ms, side_by_side, {1940, 5}, {40, 0}, false).kind,
            Kind::MoveTo);
}

TEST(PointerMotion, CornerAndGapHops) {
  Desk desk;
  // A Screen of this Node above L on the canvas, and R moved 50 mm away across a gap.
  const DesktopRect u_display{1920, -1080, 1920, 1080};
  desk.displays.push_back(u_display);
  desk.topology.screens.push_back(
      with_display(make_screen("u", "me", 0, -340, 600, 340), u_display));
  desk.topology.screens[1].x = 650;
  {
    SCOPED_TRACE("top-right corner: the top excess is larger");
    MotionState state = desk.state();
    const MotionStep step =
        pointer_motion::step(state, 100 * ms, desk.displays, {3839, 0}, {4, -4}, false);
    ASSERT_EQ(step.kind, Kind::Hop);
    EXPECT_EQ(step.hop->target, "u");
    EXPECT_EQ(step.hop->exit, (Point{601, -1}));
    EXPECT_EQ(step.hop->entry, (Point{600, 0}));
  }
  {
    SCOPED_TRACE("across a gap the entry starts on the target's edge");
    MotionState state = desk.state();
    const MotionStep step =
        pointer_motion::step(state, 100 * ms, desk.displays, {3839, 540}, {4, 0}, false);
    ASSERT_EQ(step.kind, Kind::Hop);
    EXPECT_EQ(step.hop->target, "r");
    EXPECT_EQ(step.hop->entry, (Point{650, 170}));
  }
}

// A walk across the desk: from the middle of L to the right until the Hop onto R, then on R to
// its far edge (nothing there), then back on L down towards the other Node's Screen, which the
// walk leaves to the input source: it resolves the reported position itself.
TEST(PointerMotion, ScenarioWalkAcrossTheDesk) {
  const Desk desk;
  MotionState state = desk.state();
  std::uint64_t now = 0;
  Point at{2880, 540};
  std::optional<PlannedHop> hop;
  for (int i = 0; i < 400 && !hop; ++i) {
    now += 8 * ms;
    const Point delta{10, 0};
    const Point next{at.x + delta.x, at.y + delta.y};
    const MotionStep step = pointer_motion::step(state, now, desk.displays, next, delta, false);
    ASSERT_NE(step.kind, Kind::Suppressed);
    if (step.kind == Kind::Hop) hop = step.hop;
    at = step.kind == Kind::MoveTo ? step.position : next;
  }
  ASSERT_TRUE(hop.has_value());
  EXPECT_EQ(hop->source, "l");
  EXPECT_EQ(hop->target, "r");
  EXPECT_EQ(hop->cursor.y, 540);
  EXPECT_GE(hop->cursor.x, desk.r_display.x);
  EXPECT_LT(hop->cursor.x, desk.r_display.x + desk.r_display.width);

  // The owner puts the pointer at the cursor and clears the Hop.
  state.hopped = false;
  at = hop->cursor;
  int hops_on_r = 0;
  for (int i = 0; i < 400; ++i) {
    now += 8 * ms;
    const Point delta{10, 0};
    const Point next{at.x + delta.x, at.y + delta.y};
    const MotionStep step = pointer_motion::step(state, now, desk.displays, next, delta, false);
    if (step.kind == Kind::Hop) {
      ++hops_on_r;
      state.hopped = false;
    }
    at = step.kind == Kind::MoveTo ? step.position : next;
  }
  // R's right edge faces nothing, and the pointer never hops back through it onto L's display
  // (which the system puts right of R).
  EXPECT_EQ(hops_on_r, 0);
  EXPECT_LE(at.x, desk.r_display.x + desk.r_display.width - 1);

  // Down from L towards the other Node: no Hop here, the pointer stays on its display.
  at = {2880, 900};
  for (int i = 0; i < 100; ++i) {
    now += 8 * ms;
    const Point delta{0, 10};
    const Point next{at.x, at.y + delta.y};
    const MotionStep step = pointer_motion::step(state, now, desk.displays, next, delta, false);
    ASSERT_NE(step.kind, Kind::Hop);
    at = step.kind == Kind::MoveTo ? step.position : next;
  }
  const Screen& l = desk.topology.screens[0];
  const auto mapped = l.point_from_display(2880, 1079, 0, 10, l.system->bounds, false);
  ASSERT_TRUE(mapped.has_value());
  const auto target =
      nearest::hop_target_for_point(desk.topology, "l", {mapped->point.x, mapped->point.y + 1},
                                    std::vector<std::string>{"me", "other"});
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->node_id, "other");
  EXPECT_EQ(target->screen_id, "o");
}

}  // namespace
}  // namespace quillmere::domain

namespace quillmere::domain {
namespace {

// Broken displays and Screens give a plain Pass, MoveTo or no result: never a crash or a Hop
// into nowhere.
TEST(PointerMotion, DegenerateDisplaysAndScreens) {
  const double nan = testing::nan;
  const std::vector<std::vector<DesktopRect>> display_sets{
      {},
      {{0, 0, 0, 0}},
      {{nan, 0, 1920, 1080}, {0, 0, 0, 1080}},
      {{0, 0, -1920, 1080}, {0, 0, 1920, 1080}}};
  Topology topology = make_topology({
      with_display(make_screen("l", "me", 0, 0, nan, 340), {0, 0, 0, 0}),
      with_display(make_screen("r", "me", 600, 0, 600, 340), {nan, nan, 1920, 1080}),
  });
  for (const auto& displays : display_sets) {
    MotionState state;
    pointer_motion::set_layout(
        state, PointerMode::planned(HopPlan{"me", topology, {"me"}, nan, nan, false}));
    for (const Point delta : {Point{4, 0}, Point{nan, 1}, Point{-1e308, 1e308}}) {
      const MotionStep step = pointer_motion::step(state, 100 * ms, displays, {5, 5}, delta, false);
      EXPECT_NE(step.kind, Kind::Hop);
      if (step.kind == Kind::MoveTo) {
        EXPECT_TRUE(std::isfinite(step.position.x) && std::isfinite(step.position.y));
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::domain
