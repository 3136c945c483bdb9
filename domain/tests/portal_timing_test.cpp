#include "quillmere/domain/portal_timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere::domain {
namespace {

using portal_timing::curve_value;
using portal_timing::evaluate_attempt;
using Err = CrossingLogError::Kind;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

Window window() {
  Window w;
  w.approach_fade_in = 100;
  w.approach_fade_out = 120;
  w.fade_in = 46;
  w.hold = 28;
  w.fade_out = 386;
  w.cancel = 200;
  w.recede_fade_in = 100;
  w.recede_fade = 300;
  return w;
}

AttemptMessage start(double t, Window w = window()) { return {t, attempt::Start{w}}; }
AttemptMessage approaching(double t) { return {t, attempt::Approaching{}}; }
AttemptMessage cancel(double t) { return {t, attempt::Cancel{}}; }
AttemptMessage cross(double t) { return {t, attempt::Cross{}}; }
AttemptMessage release(double t) { return {t, attempt::Release{}}; }
AttemptMessage end(double t) { return {t, attempt::End{}}; }
AttemptMessage update(double t, UpdateSide side, Motion m) { return {t, attempt::Update{side, m}}; }

TEST(PortalTiming, Curves) {
  EXPECT_EQ(curve_value(Curve::EaseOut, 0.5), 0.75);
  EXPECT_EQ(curve_value(Curve::Smooth, 0.25), 0.15625);
  EXPECT_EQ(curve_value(Curve::EaseIn, 0.5), 0.25);
  EXPECT_EQ(curve_value(Curve::Linear, 0.3), 0.3);
  for (Curve c : {Curve::Linear, Curve::EaseIn, Curve::EaseOut, Curve::Smooth}) {
    EXPECT_EQ(curve_value(c, 1.5), curve_value(c, 1.0));
    EXPECT_EQ(curve_value(c, -1.0), curve_value(c, 0.0));
    EXPECT_TRUE(std::isnan(curve_value(c, nan)));
  }
}

TEST(PortalTiming, LogFailures) {
  Window bad = window();
  bad.hold = -5;
  bad.cancel = nan;
  Window negative_zero = window();
  negative_zero.fade_in = -0.0;
  Window infinite = window();
  infinite.recede_fade = inf;
  struct Case {
    const char* name;
    std::vector<AttemptMessage> log;
    std::optional<Window> override_window;
    std::optional<CrossingLogError> error;
  };
  const Case cases[] = {
      {"empty log", {}, {}, CrossingLogError{Err::MissingStart, {}, 0}},
      {"first message is not a start",
       {approaching(1)},
       {},
       CrossingLogError{Err::MissingStart, {}, 0}},
      {"first invalid duration in declaration order",
       {start(0, bad)},
       {},
       CrossingLogError{Err::InvalidWindow, "hold", 0}},
      {"infinite duration",
       {start(0, infinite)},
       {},
       CrossingLogError{Err::InvalidWindow, "recede_fade", 0}},
      {"the override is checked instead",
       {start(0)},
       bad,
       CrossingLogError{Err::InvalidWindow, "hold", 0}},
      {"negative zero is zero", {start(0, negative_zero), approaching(1)}, {}, std::nullopt},
      {"earlier than the one before",
       {start(10), approaching(9)},
       {},
       CrossingLogError{Err::OutOfOrder, {}, 1}},
      {"equal times are allowed", {start(10), approaching(11), approaching(11)}, {}, std::nullopt},
      {"NaN time",
       {start(10), approaching(11), approaching(nan)},
       {},
       CrossingLogError{Err::OutOfOrder, {}, 2}},
      {"NaN start time",
       {start(nan), approaching(11)},
       {},
       CrossingLogError{Err::OutOfOrder, {}, 0}},
      {"second start", {start(0), start(1)}, {}, CrossingLogError{Err::StartAfterFirst, {}, 0}},
      {"canceling twice",
       {start(0), approaching(1), cancel(2), cancel(2)},
       {},
       CrossingLogError{Err::CancelingTwice, {}, 0}},
      {"canceling while idle",
       {start(0), cancel(1)},
       {},
       CrossingLogError{Err::CancelingWhileIdle, {}, 0}},
      {"canceling after crossing",
       {start(0), cross(1), cancel(2)},
       {},
       CrossingLogError{Err::CancelingAfterCrossing, {}, 0}},
      {"crossing twice",
       {start(0), approaching(1), cross(2), cross(3)},
       {},
       CrossingLogError{Err::CrossingTwice, {}, 0}},
      {"approaching after crossing",
       {start(0), cross(1), approaching(2)},
       {},
       CrossingLogError{Err::ApproachingAfterCrossing, {}, 0}},
      {"release before crossing",
       {start(0), release(1)},
       {},
       CrossingLogError{Err::ReleaseBeforeCrossing, {}, 0}},
      {"messages later than now are ignored", {start(0), cancel(50)}, {}, std::nullopt},
      {"messages after an end are not applied", {start(0), end(1), cancel(2)}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = evaluate_attempt(c.log, 20, c.override_window);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    }
  }
}

TEST(PortalTiming, ErrorTexts) {
  const std::pair<CrossingLogError, const char*> cases[] = {
      {{Err::MissingStart, {}, 0}, "the log must begin with start"},
      {{Err::InvalidWindow, "hold", 0}, "Window hold is negative or not finite"},
      {{Err::OutOfOrder, {}, 3}, "message 3 is out of order"},
      {{Err::StartAfterFirst, {}, 0}, "start after the first message"},
      {{Err::ApproachingAfterCrossing, {}, 0}, "approaching after crossing"},
      {{Err::CancelingWhileIdle, {}, 0}, "canceling while idle"},
      {{Err::CancelingTwice, {}, 0}, "canceling twice"},
      {{Err::CancelingAfterCrossing, {}, 0}, "canceling after crossing"},
      {{Err::CrossingTwice, {}, 0}, "crossing twice"},
      {{Err::ReleaseBeforeCrossing, {}, 0}, "release before crossing"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(PortalTiming, FlashStagesAfterTheCrossing) {
  const std::vector<AttemptMessage> log{start(0), approaching(0), cross(0)};
  struct Case {
    double now;
    Stage stage;
  };
  const Case cases[] = {{0.0, Stage::Appearing}, {0.0459, Stage::Appearing},
                        {0.046, Stage::Full},    {0.0739, Stage::Full},
                        {0.074, Stage::Fading},  {0.4599, Stage::Fading},
                        {0.46, Stage::None},     {2.0, Stage::None}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const auto e = evaluate_attempt(log, c.now);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->outgoing.flash.stage, c.stage);
    EXPECT_EQ(e->incoming.flash, e->outgoing.flash);
    EXPECT_EQ(e->outgoing.flash.age, c.now);
  }
  EXPECT_NEAR(evaluate_attempt(log, 0.023)->outgoing.flash.intensity, 0.5, 1e-12);
  EXPECT_EQ(evaluate_attempt(log, 0.06)->outgoing.flash.intensity, 1.0);
}

TEST(PortalTiming, ApproachCancelAndRelease) {
  {
    SCOPED_TRACE("approach rises over approach_fade_in");
    const std::vector<AttemptMessage> log{start(0), approaching(0)};
    const auto half = evaluate_attempt(log, 0.05);
    EXPECT_NEAR(half->outgoing.tail.rise, 0.5, 1e-12);
    EXPECT_EQ(half->outgoing.tail.stage, Stage::Appearing);
    EXPECT_FALSE(half->end_time.has_value());
    const auto full = evaluate_attempt(log, 0.2);
    EXPECT_EQ(full->outgoing.tail.rise, 1.0);
    EXPECT_EQ(full->outgoing.tail.stage, Stage::Full);
    EXPECT_EQ(full->outgoing.tail.age, 0.2);
  }
  {
    SCOPED_TRACE("nothing visible before the start");
    const auto e = evaluate_attempt({start(10), approaching(10)}, 5);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->outgoing.tail.stage, Stage::None);
    EXPECT_EQ(e->incoming.tail.stage, Stage::None);
    EXPECT_FALSE(e->finished);
    EXPECT_FALSE(e->end_time.has_value());
  }
  {
    SCOPED_TRACE("a cancel runs over its duration and then ends the attempt");
    const std::vector<AttemptMessage> log{start(0), approaching(0), cancel(0.1)};
    const auto during = evaluate_attempt(log, 0.2);
    EXPECT_EQ(during->outgoing.tail.stage, Stage::Canceling);
    EXPECT_NEAR(during->outgoing.tail.cancel, 0.5, 1e-12);
    EXPECT_NEAR(during->outgoing.tail.intensity, 0.5, 1e-12);
    EXPECT_NEAR(*during->end_time, 0.3, 1e-12);
    EXPECT_FALSE(during->finished);
    const auto after = evaluate_attempt(log, 0.4);
    EXPECT_TRUE(after->finished);
    EXPECT_NEAR(*after->end_time, 0.3, 1e-12);
    EXPECT_EQ(after->outgoing.tail.intensity, 0.0);
  }
  {
    SCOPED_TRACE("after a release the end is the latest phase end");
    const std::vector<AttemptMessage> log{start(0), approaching(0), cross(0.1), release(0.3)};
    const auto e = evaluate_attempt(log, 0.4);
    EXPECT_NEAR(*e->end_time, 0.6,
                1e-12);  // release + recede_fade beats cross + 0.46 and cross + 0.12
    EXPECT_FALSE(e->finished);
    EXPECT_EQ(e->incoming.tail.stage, Stage::Fading);
    EXPECT_NEAR(e->incoming.tail.intensity, 1.0 - 1.0 / 3.0, 1e-12);
    EXPECT_EQ(e->outgoing.tail.stage, Stage::None);  // faded out 120 ms after the crossing
    EXPECT_NEAR(e->age, 0.4, 1e-12);
    EXPECT_EQ(evaluate_attempt(log, 0.15)->incoming.tail.stage, Stage::Full);
  }
  {
    SCOPED_TRACE("an end message finishes the attempt");
    const auto e = evaluate_attempt({start(0), approaching(0), end(0.5)}, 1.0);
    EXPECT_TRUE(e->finished);
    EXPECT_EQ(*e->end_time, 0.5);
  }
  {
    SCOPED_TRACE("an override retimes the same log");
    Window slow = window();
    slow.approach_fade_in = 1000;
    const auto e = evaluate_attempt({start(0), approaching(0)}, 0.1, slow);
    EXPECT_NEAR(e->outgoing.tail.rise, 0.1, 1e-12);
  }
}

TEST(PortalTiming, EstimatedTimeToTheEdgeAndMotion) {
  Window slow = window();
  slow.approach_fade_in = 1000;
  const Motion towards{10, 0, 50, 100, 0, 0.2};
  const std::vector<AttemptMessage> log{start(0, slow), approaching(0),
                                        update(0, UpdateSide::Outgoing, towards)};
  const auto e = evaluate_attempt(log, 0.15);
  ASSERT_TRUE(e.has_value());
  // The rise completes when the pointer is expected at the edge: 1/0.2 per second beats 1/1 s.
  EXPECT_NEAR(e->outgoing.tail.rise, 0.75, 1e-12);
  // The incoming half starts once the eta has fallen to recede_fade_in and completes with it.
  EXPECT_NEAR(e->incoming.tail.rise, 0.5, 1e-12);
  ASSERT_TRUE(e->outgoing.motion.has_value());
  EXPECT_NEAR(e->outgoing.motion->distance, 35, 1e-9);
  EXPECT_NEAR(*e->outgoing.motion->eta, 0.05, 1e-12);
  EXPECT_EQ(evaluate_attempt(log, 10.0)->outgoing.motion->distance, 0.0);

  // A new sample blends in with an 80 ms time constant; the pointer position stays put.
  const Motion faster{20, 5, 30, 200, 0, std::nullopt};
  const auto blended =
      evaluate_attempt({start(0, slow), approaching(0), update(0, UpdateSide::Outgoing, towards),
                        update(0.08, UpdateSide::Outgoing, faster)},
                       0.08);
  const double k = std::exp(-1.0);
  EXPECT_NEAR(blended->outgoing.motion->speed, k * 100 + (1 - k) * 200, 1e-9);
  EXPECT_NEAR(blended->outgoing.motion->anchor + blended->outgoing.motion->offset, 25, 1e-9);

  // A far-away evaluation time costs no loop and stays defined.
  const auto far = evaluate_attempt(log, 1e300);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->outgoing.motion->distance, 0.0);
  EXPECT_TRUE(evaluate_attempt(log, inf).has_value());
}

}  // namespace
}  // namespace quillmere::domain
