// The preview's simulated glide: easing and durations, the card path's golden times, the approach
// rules, the draw rectangle, the timeline's runs, and the two constant blocks it fills.

#include "quillmere/configurator_kit/preview_scene.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere::configurator_kit {
namespace {

using Window = std::shared_ptr<const PreviewWindow>;

Window window_with(void (*edit)(PreviewWindow&)) {
  PreviewWindow w = *PreviewWindows::default_window();
  edit(w);
  return std::make_shared<const PreviewWindow>(w);
}

TEST(PreviewEasing, CurvesClampTheirInput) {
  for (PreviewCurve c : {PreviewCurve::Linear, PreviewCurve::EaseIn, PreviewCurve::EaseOut,
                         PreviewCurve::Smooth, static_cast<PreviewCurve>(9)}) {
    EXPECT_EQ(PreviewCurveEasing::ease(c, -0.5), 0);
    EXPECT_EQ(PreviewCurveEasing::ease(c, 1.7), 1);
  }
  EXPECT_EQ(PreviewCurveEasing::ease(PreviewCurve::Linear, 0.3), 0.3);
  EXPECT_EQ(PreviewCurveEasing::ease(PreviewCurve::EaseIn, 0.5), 0.25);
  EXPECT_EQ(PreviewCurveEasing::ease(PreviewCurve::EaseOut, 0.5), 0.75);
  EXPECT_EQ(PreviewCurveEasing::ease(PreviewCurve::Smooth, 0.5), 0.5);
  // Any value it does not know eases smoothly.
  EXPECT_EQ(PreviewCurveEasing::ease(static_cast<PreviewCurve>(9), 0.25), 0.15625);
}

TEST(PreviewEasing, DurationsAndBisection) {
  EXPECT_EQ(PreviewScene::move_duration(0), 0.7);
  EXPECT_DOUBLE_EQ(PreviewScene::move_duration(400), 1.25);
  EXPECT_DOUBLE_EQ(PreviewScene::move_duration(575), 1.6);
  EXPECT_EQ(PreviewScene::move_duration(5000), 1.6);
  EXPECT_NEAR(PreviewScene::uneased(0.5), 0.5, std::ldexp(1.0, -40));
  EXPECT_EQ(PreviewScene::uneased(-1), 0);
  EXPECT_EQ(PreviewScene::uneased(std::nan("")), 0);
  EXPECT_EQ(PreviewScene::uneased(2), 1);
  for (double y : {0.1, 0.37, 0.9})
    EXPECT_NEAR(PreviewScene::eased(PreviewScene::uneased(y)), y, 1e-11) << y;
}

TEST(PreviewSceneTimes, CardPathMatchesItsGoldenTimes) {
  // Worked out independently for the default window.
  struct Case {
    double w, duration, cross, approach, depth, length;
  } cases[] = {
      {153.75, 0.8428169301659489, 0.47793528875087504, 0.38352386100727676, 0.6446626497371306,
       0.9379352887508751},
      {300.0, 1.2043613192628584, 0.6829558760393473, 0.5729473308082393, 0.7962439952978779,
       1.2043613192628584},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const PreviewScene s(PreviewWindows::default_window(), PreviewPath::card(c.w));
    EXPECT_NEAR(s.duration(), c.duration, 1e-12);
    EXPECT_NEAR(s.cross_time(), c.cross, 1e-12);
    EXPECT_NEAR(s.cross_y(), 76.8, 1e-12);  // 60 % of the way from 52.5 to 93
    ASSERT_TRUE(s.approach_start());
    EXPECT_NEAR(*s.approach_start(), c.approach, 1e-9);
    EXPECT_NEAR(s.depth_time(), c.depth, 1e-12);
    EXPECT_NEAR(s.length(), c.length, 1e-12);
    EXPECT_NEAR(s.thumbnail_time(), s.cross_time() + 0.046 + 0.028 + 0.25 * 0.386, 1e-12);
    // The glide ends half a Screen into the right one.
    const PointerSpot end = s.pointer(s.duration());
    EXPECT_EQ(end.screen, 1);
    EXPECT_TRUE(end.arrived);
    EXPECT_NEAR(end.x, 0.5 * c.w, 1e-9);
    EXPECT_FALSE(s.pointer(s.duration() - 0.01).arrived);
    EXPECT_EQ(s.pointer(0).screen, 0);
  }
}

TEST(PreviewSceneTimes, VerticalPathCrossesAtItsEnd) {
  const PreviewScene s(PreviewWindows::default_window(), {{100, 20}, {100, 90}, 100, 1});
  EXPECT_EQ(s.cross_time(), s.duration());
  EXPECT_EQ(s.depth_time(), s.duration());
  EXPECT_EQ(s.cross_y(), 90);
  EXPECT_FALSE(s.approach_start());
}

// A short slow glide: its peak speed 1.5·|dx|/duration stays under 125 units/s.
PreviewPath slow_path() { return {{90, 50}, {130, 60}, 100, 1}; }

TEST(PreviewSceneParts, NoApproachKeepsTheOutgoingSideDark) {
  const PreviewScene s(PreviewWindows::default_window(), slow_path());
  ASSERT_LE(1.5 * 40 / s.duration(), 125);
  EXPECT_FALSE(s.approach_start());
  for (double t = 0; t < s.length() + 0.5; t += 0.01) {
    EXPECT_EQ(s.tail(false, t), ScenePart{}) << t;
    EXPECT_EQ(s.motion(false, t), SceneMotion{}) << t;
    const ScenePart in = s.tail(true, t);
    if (t < s.cross_time()) {
      EXPECT_EQ(in.stage, PartStage::None) << t;
      EXPECT_FALSE(s.draw(1, t, 0.5, 2, 300, 300)) << t;
    }
    EXPECT_NE(in.stage, PartStage::Appearing) << t;
  }
  const ScenePart at = s.tail(true, s.cross_time());
  EXPECT_EQ(at.stage, PartStage::Full);
  EXPECT_EQ(at.intensity, 1);
  // The left Screen is the outgoing one: only the flash lights it.
  EXPECT_FALSE(s.draw(0, s.cross_time() - 0.001, 0.5, 2, 300, 300));
  EXPECT_TRUE(s.draw(0, s.cross_time() + 0.01, 0.5, 2, 300, 300));
}

TEST(PreviewSceneParts, TailsAndFlashFollowTheirPhases) {
  const PreviewScene s(PreviewWindows::default_window(), PreviewPath::card(200));
  const double a = *s.approach_start(), c = s.cross_time(), d = s.depth_time();
  EXPECT_EQ(s.tail(false, a - 0.001).stage, PartStage::None);
  EXPECT_FALSE(s.draw(0, a - 0.001, 0.5, 2, 400, 300));
  EXPECT_EQ(s.tail(false, a + 0.001).stage, PartStage::Appearing);
  EXPECT_TRUE(s.draw(0, a + 0.001, 0.5, 2, 400, 300));
  // The approach fade-out is 0: the outgoing tail is gone at the crossing.
  EXPECT_EQ(s.tail(false, c).stage, PartStage::None);
  EXPECT_EQ(s.tail(true, c - 0.001).stage, PartStage::Appearing);
  EXPECT_EQ(s.tail(true, (c + d) / 2).stage, PartStage::Full);
  EXPECT_EQ(s.tail(true, d + 0.1).stage, PartStage::Fading);
  EXPECT_NEAR(s.tail(true, d + 0.1).intensity, 0.5, 1e-12);  // half way through a smooth fade
  EXPECT_EQ(s.tail(true, d + 0.2).stage, PartStage::None);
  EXPECT_EQ(s.flash(c - 0.001).stage, PartStage::None);
  EXPECT_EQ(s.flash(c + 0.02).stage, PartStage::Appearing);
  EXPECT_EQ(s.flash(c + 0.05).stage, PartStage::Full);
  EXPECT_EQ(s.flash(c + 0.3).stage, PartStage::Fading);
  const ScenePart over = s.flash(c + 0.5);
  EXPECT_EQ(over.stage, PartStage::None);
  EXPECT_EQ(over.rise, 1);
  EXPECT_EQ(over.intensity, 0);
}

TEST(PreviewSceneParts, ApproachWithoutFadeInIsFullAtOnce) {
  const PreviewScene s(window_with([](PreviewWindow& w) { w.approach_fade_in = 0; }),
                       PreviewPath::card(200));
  const ScenePart p = s.tail(false, *s.approach_start());
  EXPECT_EQ(p.stage, PartStage::Full);
  EXPECT_EQ(p.intensity, 1);
}

TEST(PreviewSceneDraw, RectangleStaysInsideTheTarget) {
  struct Case {
    const char* name;
    PreviewPath path;
    double scale;
    std::int32_t width, height;
  } cases[] = {
      {"card", PreviewPath::card(153.75), 0.533, 82, 80},
      {"tiny target", PreviewPath::card(153.75), 4, 5, 3},
      {"fast right to left", {{290, 20}, {10, 100}, 150, 1.8}, 2, 300, 300},
      {"huge window", PreviewPath::card(100), 3, 300, 450},
  };
  const Window huge = window_with([](PreviewWindow& w) {
    w.depth = 5000;
    w.span = 9000;
    w.flash_depth = 3;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewScene s(
        std::string(c.name) == "huge window" ? huge : PreviewWindows::default_window(), c.path);
    int drawn = 0;
    for (int index : {0, 1}) {
      for (double t = 0; t <= s.length(); t += 0.005) {
        const auto d = s.draw(index, t, 0.25, c.scale, c.width, c.height);
        if (!d) continue;
        ++drawn;
        EXPECT_GE(d->x, 0);
        EXPECT_GE(d->y, 0);
        EXPECT_GE(d->w, 0);
        EXPECT_GE(d->h, 0);
        EXPECT_LE(d->x + d->w, c.width);
        EXPECT_LE(d->y + d->h, c.height);
        // It hugs the shared edge.
        if (index == 0 && d->w > 0) {
          EXPECT_EQ(d->x + d->w, c.width);
        }
        if (index == 1) {
          EXPECT_EQ(d->x, 0);
        }
      }
    }
    EXPECT_GT(drawn, 0);
  }
}

TEST(PreviewSceneDraw, ValuesFillTheBlockSlots) {
  const PreviewScene s(PreviewWindows::default_window(), PreviewPath::card(200));
  const double t = s.cross_time() + 0.05;
  const auto v = s.values(1, t, 0.625, 2, 400, 300);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->incoming);
  EXPECT_EQ(v->edge, PreviewEdge::Left);
  EXPECT_EQ(v->center, std::round(2 * s.cross_y()));
  EXPECT_EQ(v->half_span, 120);
  EXPECT_EQ(v->depth, 100);
  EXPECT_EQ(v->frame_depth, 400);
  EXPECT_EQ(v->width, 400);
  EXPECT_EQ(v->height, 300);
  EXPECT_NEAR(v->flash_length, 0.46, 1e-12);
  EXPECT_NEAR(v->time, t - *s.approach_start(), 1e-12);
  const auto left = s.values(0, t, 0.625, 2, 400, 300);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->incoming);
  EXPECT_EQ(left->edge, PreviewEdge::Right);

  const auto d = s.draw(1, t, 0.625, 2, 400, 300);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hop, HopBlock::pack(*v));
  EXPECT_EQ(d->hop.slots[10], 1.0f);    // u_incoming
  EXPECT_EQ(d->hop.slots[11], 0.625f);  // u_seed
  EXPECT_EQ(d->hop.slots[19], 0.0f);    // u_edge: Left
  EXPECT_EQ(d->hop.slots[23], 400.0f);  // u_frameDepth
}

TEST(PreviewHopBlock, SlotsFollowTheProgramInterface) {
  HopValues v;
  v.tail = {0.5, 0.75, 0.125, 1.5, PartStage::Fading};
  v.flash = {0.25, 1, 0, 2.5, PartStage::Appearing};
  v.incoming = true;
  v.seed = 0.1;
  v.offset = 12;
  v.distance = 13;
  v.speed = 14;
  v.angle = 15;
  v.eta = 16;
  v.time = 17;
  v.scale = 18;
  v.edge = PreviewEdge::Right;
  v.center = 20;
  v.half_span = 21;
  v.depth = 22;
  v.frame_depth = 23;
  v.width = 24;
  v.height = 25;
  v.flash_length = 26;
  v.flash_depth = 27;
  v.flash_half_span = 28;
  const renderer::HopBlock b = HopBlock::pack(v);
  const std::array<float, 32> want{0.5f, 0.75f, 0.125f, 1.5f, 0.25f, 1,  0,  2.5f, 3, 1,  1,
                                   0.1f, 12,    13,     14,   15,    16, 17, 18,   1, 20, 21,
                                   22,   23,    24,     25,   26,    27, 28, 0,    0, 0};
  EXPECT_EQ(b.slots, want);
  EXPECT_EQ(HopBlock::pack(HopValues{}).slots, (std::array<float, 32>{}));
}

PortalSlider slider(std::string key, std::string unit, double default_value) {
  PortalSlider s;
  s.key = std::move(key);
  s.unit = std::move(unit);
  s.default_value = default_value;
  return s;
}

TEST(PreviewStyleBlock, UnitsDefaultsAndColours) {
  struct Case {
    const char* unit;
    double value, scale, want;
  } units[] = {{"%", 40, 2, 0.4},   {"ms", 250, 2, 0.25}, {"pt", 6, 2, 12},
               {"pt/s", 6, 0.5, 3}, {"px", 6, 2, 6},      {"", 7, 2, 7}};
  for (const Case& c : units) {
    EXPECT_DOUBLE_EQ(StyleBlock::shader_value(std::string(c.unit), c.value, c.scale), c.want)
        << c.unit;
  }
  EXPECT_EQ(StyleBlock::shader_value(std::nullopt, 7, 2), 7);

  const std::vector<PortalSlider> sliders{slider("width", "%", 40), slider("glow", "pt", 3)};
  const SharedMap<double> values{{"glow", 5.0}, {"other", 9.0}};
  const auto rows = StyleBlock::rows(sliders, values, {{255, 51}, {0, 0, 255, 7}}, 2);
  const std::vector<float> want{0.4f, 0, 0, 0, 10, 0, 0, 0, 1, 0.2f, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(StyleBlock::rows({}, {}, {}, 1), std::vector<float>(4, 0.0f));
}

TEST(PreviewTimelineRuns, SkipsAheadAfterAMinute) {
  PreviewTimeline tl(100, true, 42);
  auto [scene, t] = tl.advance(100.2, PreviewWindows::default_window(), 150);
  EXPECT_EQ(tl.run(), 0);
  EXPECT_NEAR(t, 0.2, 1e-12);
  tl.advance(100 + scene.length() + 0.01, PreviewWindows::default_window(), 150);
  EXPECT_EQ(tl.run(), 1);
  const std::int32_t run = tl.run();
  const double start = tl.start();
  auto later = tl.advance(start + 61, PreviewWindows::default_window(), 150);
  EXPECT_EQ(tl.run(), run);
  EXPECT_EQ(tl.start(), start + 61);
  EXPECT_EQ(later.second, 0);
}

TEST(PreviewTimelineRuns, SeedsRepeatAndRunsJoin) {
  const PreviewTimeline a(0, true, 7), b(0, true, 7), other(0, true, 8);
  bool differs = false;
  for (std::int32_t n = 0; n < 20; ++n) {
    const PreviewPath p = a.path_of(n, 150);
    EXPECT_EQ(p, b.path_of(n, 150));
    differs = differs || !(p == other.path_of(n, 150));
    EXPECT_EQ(p.to, a.path_of(n + 1, 150).from);
    EXPECT_GE(p.pace, 0.6);
    EXPECT_LT(p.pace, 1.8);
    const PathBounds from = PreviewPath::bounds(n % 2 != 0, 150);
    EXPECT_GE(p.from.x, from.min_x);
    EXPECT_LE(p.from.x, from.max_x);
    EXPECT_GE(p.from.y, 17.5);
    EXPECT_LE(p.from.y, 102);
  }
  EXPECT_TRUE(differs);
  // Negative runs are points too (sign-extended before doubling).
  EXPECT_EQ(a.path_of(-1, 150).to, a.path_of(0, 150).from);
  const PreviewTimeline card(0, false, 99);
  EXPECT_EQ(card.seed(), 0u);
  EXPECT_EQ(card.path_of(5, 150), PreviewPath::card(150));
  // SplitMix64 of seed 0, first output.
  EXPECT_EQ(PreviewStage::unit(0, 0), static_cast<double>(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53);
}

}  // namespace
}  // namespace quillmere::configurator_kit
