#include "quillmere/portals/decide.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "trace.hpp"

namespace quillmere::portals {
namespace {

using namespace std::chrono_literals;
using testing::screen;
using testing::Trace;
using Texts = std::vector<std::string>;

// Two Screens side by side on two Nodes; 2 px/mm across, 3 px/mm along the shared edge.
Trace two_screens() {
  Trace t({screen("a1", "a", 0, 0, 600, 400), screen("b1", "b", 600, 0, 600, 400)});
  t.scale = {2, 3};
  return t;
}

// Moves right at 1000 mm/s (2000 px/s) from x 430 on a1 until the attempt toward b1 starts.
void approach(Trace& t, std::uint64_t id = 1) {
  t.place("a1", 430, 200);
  t.toward = "b1";
  ASSERT_EQ(t.moves(7, 8, 0), Texts{});
  const std::string n = std::to_string(id);
  ASSERT_EQ(t.move(8, 0), (Texts{"start " + n, "approaching " + n, "update " + n}));
}

// The pointer reaches the edge and hops to b1 at the same height.
void cross(Trace& t) {
  while (t.x + 8 < 600) t.move(8, 0);
  ASSERT_EQ(t.hop("b1", {600, 200}, {600, 200}, 8, 0), Texts{"cross 1"});
}

TEST(DecideTest, TraceOverTwoScreens) {
  Trace t = two_screens();
  approach(t);
  const AttemptEvent& start = t.last[0];
  EXPECT_EQ(start.source_node, "a");
  EXPECT_EQ(start.target_node, "b");
  const auto& body = std::get<protocol::messages::AttemptStart>(start.body);
  EXPECT_EQ(body.from_screen, "a1");
  EXPECT_EQ(body.to_screen, "b1");
  const auto& update = std::get<protocol::messages::AttemptUpdate>(t.last[2].body);
  EXPECT_EQ(update.side, domain::UpdateSide::Outgoing);
  EXPECT_DOUBLE_EQ(update.motion.anchor, 200.0);
  EXPECT_DOUBLE_EQ(update.motion.distance, 106.0);
  EXPECT_DOUBLE_EQ(update.motion.speed, 1000.0);
  EXPECT_NEAR(*update.motion.eta, 0.106, 1e-9);

  // Samples 8 ms apart: one Update every 16 ms.
  EXPECT_EQ(t.moves(13, 8, 0),
            (Texts{"update 1", "update 1", "update 1", "update 1", "update 1", "update 1"}));
  EXPECT_EQ(t.hop("b1", {600, 200}, {600, 200}, 8, 0), Texts{"cross 1"});
  const auto& step = std::get<protocol::messages::AttemptStep>(t.last[0].body);
  const auto& crossing = std::get<domain::attempt::Cross>(step.step);
  EXPECT_DOUBLE_EQ(crossing.value, 200.0);
  EXPECT_EQ(t.attempt(1)->kind, CrossingKind::Aligned);
  EXPECT_DOUBLE_EQ(crossing.motion->anchor, 200.0);
  EXPECT_DOUBLE_EQ(crossing.motion->distance, 0.0);

  // Receding on b1: an Update every 16 ms until 130 mm (260 px) from the edge, then the release.
  t.toward.clear();
  EXPECT_EQ(t.moves(16, 8, 0), (Texts{"recede 1", "recede 1", "recede 1", "recede 1", "recede 1",
                                      "recede 1", "recede 1", "recede 1"}));
  EXPECT_EQ(t.move(8, 0), Texts{"release 1"});
  EXPECT_EQ(t.moves(4, 8, 0), Texts{});
  // The flash (46 + 28 + 386 ms after the crossing) outlasts the recede fade: the attempt is
  // removed 460 ms after the Hop.
  EXPECT_EQ(testing::log_kinds(t.attempt(1)->log).back(), "release");
  EXPECT_EQ(t.idle(291ms), Texts{});
  EXPECT_EQ(t.idle(2ms), Texts{"removed 1"});
  EXPECT_TRUE(t.decide.attempts().empty());
}

TEST(DecideTest, TraceOverThreeScreens) {
  Trace t({screen("a1", "a", 0, 0, 600, 400), screen("b1", "b", 600, 0, 600, 400),
           screen("c1", "c", 0, 400, 600, 400)});
  t.scale = {2, 3};
  t.window.cancel = 5000;  // the canceled attempt stays while the next two play
  t.place("a1", 470, 300);
  t.toward = "b1";
  EXPECT_EQ(t.moves(8, 8, 0), (Texts{"start 1", "approaching 1", "update 1", "update 1"}));

  // Turning down toward c1: the approach to b1 is given up when the one to c1 starts.
  t.toward = "c1";
  EXPECT_EQ(t.moves(4, 0, 8), Texts{});
  EXPECT_EQ(t.move(0, 8), (Texts{"cancel 1", "start 2", "approaching 2", "update 2"}));
  EXPECT_EQ(t.moves(7, 0, 8), (Texts{"update 2", "update 2", "update 2"}));
  EXPECT_EQ(t.hop("c1", {534, 400}, {534, 400}, 0, 8), Texts{"cross 2"});

  // On c1 toward b1, its neighbour past the corner: the third start removes the oldest attempt
  // (the canceled one) before it reports its own start.
  t.toward = "b1";
  EXPECT_EQ(t.moves(2, 8, 0), Texts{"recede 2"});
  EXPECT_EQ(t.moves(2, 8, 0),
            (Texts{"release 2", "removed 1", "start 3", "approaching 3", "update 3"}));
  ASSERT_EQ(t.decide.attempts().size(), 2u);
  EXPECT_EQ(t.decide.attempts()[0].id, 2u);
  EXPECT_EQ(t.decide.attempts()[1].id, 3u);
  EXPECT_EQ(t.last[2].source_node, "c");
  EXPECT_EQ(t.last[2].target_node, "b");
}

// The timing thresholds of the decision, each just below and at its limit.
TEST(DecideTest, Thresholds) {
  // Three samples 10 and 30 ms apart, then one `gap` later: how many the ring keeps.
  const auto ring_after = [](Duration gap) {
    Trace t = two_screens();
    t.place("a1", 100, 200);
    t.move(1, 0);
    t.move(1, 0, 10ms);
    t.move(1, 0, 30ms);
    t.move(1, 0, gap);
    return Texts{fmt::format("ring {}", t.decide.motion().ring.size())};
  };
  // Still after the Hop until the sample `after` it.
  const auto still_after_hop = [](Duration after) {
    Trace t = two_screens();
    approach(t);
    cross(t);
    Duration elapsed{};
    while (elapsed + 10ms < after) {
      t.move(0, 0, 10ms);
      elapsed += 10ms;
    }
    return t.move(0, 0, after - elapsed);
  };
  // A Hop whose exit lies `beside` px (along the edge, 3 px/mm) from the predicted crossing.
  const auto crossing_beside = [](double beside) {
    Trace t = two_screens();
    approach(t);
    while (t.x + 8 < 600) t.move(8, 0);
    const double exit = 200.0 + beside / 3.0;
    t.hop("b1", {600, exit}, {600, exit}, 8, 0);
    const double c = *t.attempt(1)->crossing;
    return Texts{fmt::format("{:.1f} px from the prediction, {:.1f} px before the exit",
                             (c - 200.0) * 3.0, (exit - c) * 3.0)};
  };
  const auto after_start = [](double dx, Duration dt) {
    Trace t = two_screens();
    approach(t);
    return t.move(dx, 0, dt);
  };

  struct Row {
    const char* name;
    std::function<Texts()> run;
    Texts expected;
  };
  const Row rows[] = {
      {"a sample 55 ms after the last still measures", [&] { return after_start(55, 55ms); },
       Texts{"update 1"}},
      {"a sample 56 ms after the last starts afresh and confirms nothing",
       [&] { return after_start(56, 56ms); }, Texts{"cancel 1"}},
      {"a sample 59 ms old stays in the ring", [&] { return ring_after(29ms); }, Texts{"ring 3"}},
      {"a sample 60 ms old leaves the ring", [&] { return ring_after(30ms); }, Texts{"ring 2"}},
      {"15 ms after an Update no other is sent", [&] { return after_start(15, 15ms); }, Texts{}},
      {"16 ms after an Update the next is sent", [&] { return after_start(16, 16ms); },
       Texts{"update 1"}},
      {"a slow pointer 119 ms after the Hop keeps the recede",
       [&] { return still_after_hop(119ms); }, Texts{}},
      {"a slow pointer 120 ms after the Hop ends the recede",
       [&] { return still_after_hop(120ms); }, Texts{"release 1"}},
      {"an exit 10 px beside the prediction is drawn at the prediction",
       [&] { return crossing_beside(10); },
       Texts{"0.0 px from the prediction, 10.0 px before the exit"}},
      {"an exit 30 px beside is drawn 16 px short of it", [&] { return crossing_beside(30); },
       Texts{"14.0 px from the prediction, 16.0 px before the exit"}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.run(), row.expected) << row.name;
}

TEST(DecideTest, TheFirstSampleOnAScreenOnlyRemembersIt) {
  // Fast and near the edge, but the first sample after start.
  Trace first = two_screens();
  first.place("a1", 560, 200);
  first.toward = "b1";
  EXPECT_EQ(first.move(8, 0), Texts{});
  EXPECT_EQ(first.decide.travel(), 0.0);

  Trace t = two_screens();
  approach(t);
  // Leaving the decision's control cancels; the next sample starts afresh.
  EXPECT_EQ(t.end(), Texts{"cancel 1"});
  EXPECT_EQ(t.move(8, 0), Texts{});
  EXPECT_FALSE(t.decide.motion().velocity);
}

TEST(DecideTest, CancelingAndReviving) {
  // Turning away cancels on that sample.
  {
    Trace t = two_screens();
    approach(t);
    EXPECT_EQ(t.move(-40, 0), Texts{"cancel 1"});
  }
  // A pointer that stops confirming is canceled once the grace has passed: by the next sample...
  {
    Trace t = two_screens();
    approach(t);
    EXPECT_EQ(t.move(0, 0, 50ms), Texts{});
    EXPECT_EQ(t.move(0, 0, 1ms), Texts{"cancel 1"});
  }
  // ... or by the idle step.
  {
    Trace t = two_screens();
    approach(t);
    EXPECT_EQ(t.idle(50ms), Texts{});
    EXPECT_EQ(t.idle(1ms), Texts{"cancel 1"});
    // Approaching again revives it, with its id and its log.
    Texts events;
    for (int i = 0; i < 10 && events.empty(); ++i) events = t.move(8, 0);
    EXPECT_EQ(events, (Texts{"approaching 1", "update 1"}));
    EXPECT_EQ(testing::log_kinds(t.attempt(1)->log),
              (Texts{"start", "approaching", "update", "cancel", "approaching", "update"}));
    EXPECT_EQ(t.attempt(1)->state, AttemptState::Live);
  }
  // A canceled attempt is removed when its cancel has played (115 ms).
  {
    Trace t = two_screens();
    approach(t);
    EXPECT_EQ(t.move(-40, 0), Texts{"cancel 1"});
    EXPECT_EQ(t.idle(114ms), Texts{});
    EXPECT_EQ(t.idle(2ms), Texts{"removed 1"});
  }
}

TEST(DecideTest, HopsWithoutAnAttemptAndTheirCrossingKinds) {
  struct Row {
    const char* name;
    domain::Point exit;
    domain::Point entry;
    CrossingKind kind;
    double anchor;
  };
  // b1 only spans y 100..400, so an exit above it passes its corner.
  const Row rows[] = {
      {"straight through", {600, 200}, {600, 200}, CrossingKind::Aligned, 200.0},
      {"entered 1 mm lower", {600, 200}, {600, 201}, CrossingKind::Shifted, 201.0},
      {"past the target's corner", {600, 50}, {600, 100}, CrossingKind::Diagonal, 100.0},
  };
  for (const Row& row : rows) {
    Trace t({screen("a1", "a", 0, 0, 600, 400), screen("b1", "b", 600, 100, 600, 300)});
    t.place("a1", row.exit.x, row.exit.y);
    EXPECT_EQ(t.hop("b1", row.exit, row.entry, 8, 0), (Texts{"start 1", "cross 1"})) << row.name;
    const Attempt& a = *t.attempt(1);
    EXPECT_EQ(testing::log_kinds(a.log), (Texts{"start", "cross"})) << row.name;
    EXPECT_EQ(a.kind, row.kind) << row.name;
    const auto& motion = *std::get<domain::attempt::Cross>(a.log.back().what).motion;
    EXPECT_DOUBLE_EQ(motion.anchor, row.anchor) << row.name;
    // The way to b1's corner is clamped to 60 degrees.
    if (row.kind == CrossingKind::Diagonal) {
      EXPECT_DOUBLE_EQ(a.crossing_angle, std::numbers::pi / 3) << row.name;
    }
  }
}

// The predicted crossing follows the path's slope over the recent samples; one sample far off
// the others' line does not bend it. Without direction smoothing the Update's anchor is the
// prediction itself.
TEST(DecideTest, PathSlopeLeavesOneOutlierOut) {
  {
    Trace t = two_screens();
    t.tuning.direction_smoothing = 0;
    t.place("a1", 430, 100);
    t.toward = "b1";
    t.moves(7, 8, 4);
    ASSERT_EQ(t.move(8, 4), (Texts{"start 1", "approaching 1", "update 1"}));
    const auto& update = std::get<protocol::messages::AttemptUpdate>(t.last[2].body);
    EXPECT_DOUBLE_EQ(update.motion.anchor, 132.0 + 0.5 * 106.0);
    EXPECT_DOUBLE_EQ(update.motion.angle, std::atan(0.5));
  }
  {
    Trace t = two_screens();
    t.tuning.direction_smoothing = 0;
    approach(t);
    EXPECT_EQ(t.move(8, 12), Texts{});
    ASSERT_EQ(t.move(8, 0), Texts{"update 1"});
    const auto& update = std::get<protocol::messages::AttemptUpdate>(t.last[0].body);
    EXPECT_DOUBLE_EQ(update.motion.anchor, 212.0);
    EXPECT_DOUBLE_EQ(update.motion.angle, 0.0);
  }
}

TEST(DecideTest, PredictionsOnTheCornerLineCountAndBeyondItDoNot) {
  for (const auto& [y, starts] : {std::pair{400.0, true}, std::pair{400.001, false}}) {
    Trace t({screen("a1", "a", 0, 0, 600, 400), screen("b1", "b", 600, 0, 600, 800)});
    t.scale = {2, 2};
    t.place("a1", 430, y);
    t.toward = "b1";
    const Texts events = t.moves(8, 8, 0);
    EXPECT_EQ(!events.empty(), starts) << y;
  }
}

TEST(DecideTest, ScreensOverlappingOnBothAxesHaveNoEdge) {
  Trace t({screen("a1", "a", 0, 0, 600, 400), screen("b1", "b", 500, 300, 600, 400)});
  t.scale = {2, 2};
  t.place("a1", 300, 200);
  t.toward = "b1";
  EXPECT_EQ(t.moves(20, 8, 0), Texts{});
  EXPECT_EQ(t.decide.travel(), 0.0);
}

TEST(DecideTest, ClearingRemovesEveryAttemptAndIdsKeepGrowing) {
  Trace t = two_screens();
  approach(t);
  cross(t);
  t.place("a1", 430, 200);
  t.toward = "b1";
  t.moves(9, 8, 0);
  ASSERT_EQ(t.decide.attempts().size(), 2u);
  EXPECT_EQ(testing::describe(t.decide.clear()), (Texts{"removed 1", "removed 2"}));
  EXPECT_FALSE(t.decide.current());
  EXPECT_FALSE(t.decide.pending());
  EXPECT_FALSE(t.decide.motion().velocity);
  approach(t, 3);
}

TEST(DecideTest, WindowSpanOfTheNewestAttemptOfThePair) {
  Trace t = two_screens();
  EXPECT_EQ(t.decide.window_span("a1", "b1"), default_window_span);
  t.window.span = 300;
  approach(t);
  EXPECT_EQ(t.decide.window_span("a1", "b1"), 300.0);
  EXPECT_EQ(t.decide.window_span("b1", "a1"), default_window_span);
}

TEST(DecideTest, AScaleChangeRescalesTheMotion) {
  Trace t = two_screens();
  t.place("a1", 100, 200);
  t.moves(3, 8, 0);
  const domain::Point before = *t.decide.motion().velocity;
  const double ring_dx = t.decide.motion().ring.back().dx;
  t.scale = {4, 1.5};
  t.move(0, 0, 0ms);  // a still sample at the same instant, over the shortest interval
  const domain::Point after = *t.decide.motion().velocity;
  EXPECT_NEAR(after.x, before.x * 0.5 * std::exp(-0.0005 / 0.018), 1e-9 * std::abs(before.x));
  EXPECT_DOUBLE_EQ(t.decide.motion().ring[t.decide.motion().ring.size() - 2].dx, ring_dx * 0.5);
}

}  // namespace
}  // namespace quillmere::portals
