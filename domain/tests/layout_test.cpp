#include "quillmere/domain/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmere/domain/testing/fixtures.hpp"

namespace quillmere::domain {
namespace {

using testing::inf;
using testing::make_screen;
using testing::make_topology;
using testing::nan;
using testing::with_display;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

TEST(LayoutRecords, EnsureNodeScreenPlacesTheDefaultScreenOnce) {
  Topology t = make_topology({}, 7);
  ASSERT_TRUE(t.ensure_node_screen("desk"));
  ASSERT_EQ(t.screens.size(), 1u);
  const Screen& s = t.screens[0];
  EXPECT_EQ(s, Screen::new_assumed("desk", 40, 40));
  EXPECT_EQ(s.id, "desk-screen");
  EXPECT_EQ(s.x, 40);
  EXPECT_EQ(s.y, 40);
  EXPECT_EQ(s.width, 600);
  EXPECT_EQ(s.height, 400);
  EXPECT_EQ(s.size_source, SizeSource::Assumed);
  EXPECT_FALSE(s.system || s.reported_size || s.manual_size || s.scale_factor || s.pixel_width);
  EXPECT_EQ(t.revision, 8u);

  EXPECT_FALSE(t.ensure_node_screen("desk"));
  EXPECT_EQ(t.revision, 8u);
}

TEST(LayoutRecords, EnsureNodeScreenPlacementAndRevision) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    std::uint64_t revision;
    double expected_x;
    std::uint64_t expected_revision;
  };
  const Case cases[] = {
      {"right of the right-most edge",
       {make_screen("a", "A", 0, 0, 500, 300), make_screen("b", "B", 900, 0, 300, 300)},
       3,
       1280,
       4},
      {"revision saturates", {make_screen("a", "A", 0, 0, 500, 300)}, max_u64, 580, max_u64},
      // A broken Screen must not push the new one to NaN or infinity.
      {"non-finite edges are skipped",
       {make_screen("a", "A", nan, 0, 500, 300), make_screen("b", "B", 0, 0, inf, 300),
        make_screen("c", "C", 100, 0, 100, 300)},
       0,
       280,
       1},
      {"only non-finite edges", {make_screen("a", "A", nan, 0, 500, 300)}, 0, 40, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Topology t = make_topology(c.screens, c.revision);
    ASSERT_TRUE(t.ensure_node_screen("new"));
    EXPECT_EQ(t.screens.back().x, c.expected_x);
    EXPECT_EQ(t.screens.back().y, 40);
    EXPECT_EQ(t.revision, c.expected_revision);
  }
}

TEST(LayoutRecords, MoveClearOfOthersPlacesAnOverlappingNodeAsANewDefaultScreen) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    bool moved;
    std::vector<std::pair<double, double>> own;  // B's Screens afterwards, in order
  };
  const Case cases[] = {
      {"the joiner on top of the Group's Screen",
       {make_screen("a1", "A", 40, 40, 600, 400), make_screen("b1", "B", 40, 40, 600, 400)},
       true,
       {{720, 40}}},
      {"all of its Screens move together",
       {make_screen("b1", "B", 40, 60, 600, 400), make_screen("a1", "A", 0, 0, 1000, 500),
        make_screen("b2", "B", 640, 80, 300, 200)},
       true,
       {{1080, 40}, {1680, 60}}},
      {"edges that touch do not overlap",
       {make_screen("a1", "A", 40, 40, 600, 400), make_screen("b1", "B", 640, 40, 600, 400)},
       false,
       {{640, 40}}},
      {"apart",
       {make_screen("a1", "A", 40, 40, 600, 400), make_screen("b1", "B", 40, 900, 10, 10)},
       false,
       {{40, 900}}},
      {"alone", {make_screen("b1", "B", 40, 40, 600, 400)}, false, {{40, 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Topology t = make_topology(c.screens, 5);
    EXPECT_EQ(t.move_clear_of_others("B"), c.moved);
    std::vector<std::pair<double, double>> own;
    for (const Screen& s : t.screens)
      if (s.node_id == "B") own.emplace_back(s.x, s.y);
    EXPECT_EQ(own, c.own);
    EXPECT_EQ(t.revision, c.moved ? 6u : 5u);
    EXPECT_EQ(t.screens.size(), c.screens.size());
  }
}

TEST(LayoutRecords, ReplaceNodeIdPositions) {
  struct Case {
    const char* name;
    double submitted_x;
    bool changed;
    double stored_x;
  };
  const Case cases[] = {
      {"difference below epsilon", 100 + 1e-17, false, 100},
      {"difference of 1e-3", 100.001, true, 100.001},
      {"non-finite submission ignored", nan, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Topology t = make_topology({make_screen("a", "A", 100, 50, 600, 400)}, 5);
    Screen submitted = t.screens[0];
    submitted.x = c.submitted_x;
    submitted.y = 50;
    EXPECT_EQ(t.replace_node_id({submitted}, "A"), c.changed);
    EXPECT_EQ(t.screens[0].x, c.stored_x);
    EXPECT_EQ(t.revision, c.changed ? 6u : 5u);
  }
}

TEST(LayoutRecords, ReplaceNodeIdTakesOverTheOneVanishedNode) {
  auto stored = [] {
    Screen b1 = make_screen("b1", "B", 700, 0, 500, 300);
    b1.scale_factor = 1.5;
    return make_topology(
        {make_screen("a", "A", 0, 0, 600, 400), b1, make_screen("b2", "B", 1300, 0, 500, 300)}, 9);
  };
  {
    Topology t = stored();
    const std::vector<Screen> submitted{make_screen("a", "A", 0, 0, 600, 400),
                                        make_screen("c-screen", "C", 710, 20, 1, 1),
                                        make_screen("c2", "C", 5, 5, 1, 1)};
    ASSERT_TRUE(t.replace_node_id(submitted, "C"));
    EXPECT_EQ(t.revision, 10u);
    const Screen& taken = t.screens[1];
    EXPECT_EQ(taken.node_id, "C");
    EXPECT_EQ(taken.id, "c-screen");
    EXPECT_EQ(taken.x, 710);
    EXPECT_EQ(taken.y, 20);
    EXPECT_EQ(taken.width, 500);  // geometry other than the position stays
    EXPECT_EQ(taken.scale_factor, 1.5);
    EXPECT_EQ(t.screens[2].node_id, "B");  // only the first Screen of B is rewritten
  }
  {
    SCOPED_TRACE("two new ids: nothing is taken over");
    Topology t = stored();
    const std::vector<Screen> submitted{make_screen("a", "A", 0, 0, 600, 400),
                                        make_screen("c", "C", 710, 20, 1, 1),
                                        make_screen("d", "D", 5, 5, 1, 1)};
    EXPECT_FALSE(t.replace_node_id(submitted, "C"));
    EXPECT_EQ(t.screens[1].node_id, "B");
    EXPECT_EQ(t.revision, 9u);
  }
  {
    SCOPED_TRACE("the new id is not this Node's");
    Topology t = stored();
    EXPECT_FALSE(t.replace_node_id(
        {make_screen("a", "A", 0, 0, 600, 400), make_screen("c", "C", 1, 1, 1, 1)}, "X"));
  }
}

TEST(LayoutRecords, ResizeKeepingProportions) {
  const Screen base = with_display(make_screen("s", "n", 10, 20, 600, 340), {0, 0, 1920, 1080});
  struct Case {
    const char* name;
    double width, height;
    double expected_diagonal;  // 0: failure expected
  };
  const Case cases[] = {
      {"28.39 inch request", 600, 400, std::hypot(600.0, 400.0)},
      {"clamped to 150 inches", 10000, 10000, 3810},
      {"clamped to 5 inches", 10, 10, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s = base;
    ASSERT_TRUE(s.resize_keeping_proportions(c.width, c.height).has_value());
    EXPECT_NEAR(std::hypot(s.width, s.height), c.expected_diagonal, 1e-9);
    EXPECT_NEAR(s.width / s.height, 1920.0 / 1080.0, 1e-12);
    EXPECT_EQ(s.size_source, SizeSource::Manual);
    EXPECT_EQ(s.manual_size, (SizeMm{s.width, s.height}));
    EXPECT_EQ(s.x, 10);
    EXPECT_EQ(s.y, 20);
  }
  Screen s = base;
  ASSERT_TRUE(s.resize_keeping_proportions(600, 400));
  EXPECT_NEAR(s.width, 628.5, 0.05);
  EXPECT_NEAR(s.height, 353.5, 0.05);
}

TEST(LayoutRecords, ResizeFailuresLeaveTheScreenUnchanged) {
  const Screen good = with_display(make_screen("s", "n", 0, 0, 600, 340), {0, 0, 1920, 1080});
  auto bounds = [&](double w, double h) {
    Screen s = good;
    s.system->bounds.width = w;
    s.system->bounds.height = h;
    return s;
  };
  struct Case {
    const char* name;
    Screen screen;
    double width, height;
    ScreenSizeError error;
  };
  const Case cases[] = {
      {"no display", make_screen("s", "n", 0, 0, 600, 340), 600, 400, ScreenSizeError::NoDisplay},
      {"zero request", good, 0, 0, ScreenSizeError::InvalidSize},
      {"NaN request", good, nan, 400, ScreenSizeError::InvalidSize},
      {"infinite request", good, inf, 400, ScreenSizeError::InvalidSize},
      {"zero bounds", bounds(0, 1080), 600, 400, ScreenSizeError::InvalidSize},
      {"negative bounds", bounds(1920, -1), 600, 400, ScreenSizeError::InvalidSize},
      {"NaN bounds", bounds(nan, 1080), 600, 400, ScreenSizeError::InvalidSize},
      {"infinite bounds", bounds(inf, 1080), 600, 400, ScreenSizeError::InvalidSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s = c.screen;
    const auto result = s.resize_keeping_proportions(c.width, c.height);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(s.width, c.screen.width);
    EXPECT_EQ(s.height, c.screen.height);
    EXPECT_EQ(s.manual_size, c.screen.manual_size);
    EXPECT_EQ(s.size_source, c.screen.size_source);
  }
  EXPECT_EQ(text(ScreenSizeError::NoDisplay),
            "The Screen has no display to take its proportions from");
  EXPECT_EQ(text(ScreenSizeError::InvalidSize), "Invalid Screen size");
}

TEST(LayoutRecords, PlausibleSizes) {
  struct Case {
    const char* name;
    double width, height;
    bool plausible;
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  const Case cases[] = {
      {"zero width", 0, 300, false},          {"NaN width", nan, 300, false},
      {"negative", -600, 340, false},         {"infinite", inf, 300, false},
      {"under 5 inches", 60, 40, false},      {"desk display", 600, 340, true},
      {"exactly 5 inches", 127, tiny, true},  {"exactly 150 inches", 3810, 0, false},
      {"over 150 inches", 3000, 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = SizeMm::plausible(c.width, c.height);
    EXPECT_EQ(size.has_value(), c.plausible);
    if (size) {
      EXPECT_EQ(*size, (SizeMm{c.width, c.height}));
    }
  }
}

TEST(LayoutRecords, IdentityTextAndEquality) {
  const std::string first = std::min(std::string("mon9"), std::string("mon10"));
  EXPECT_EQ(DisplayMember::identity_text("desk", first), "4:desk:mon10");
  EXPECT_EQ(DisplayMember::identity_text("a:b", "c"), "3:a:b:c");

  Screen a = with_display(make_screen("s", "n", 0, 0, 600, 340), {0, 0, 1920, 1080});
  Screen b = a;
  EXPECT_EQ(a, b);
  b.scale_factor = nan;
  Screen c = b;
  EXPECT_NE(b, c);  // NaN is unequal even to its own copy
  c.scale_factor = 1.0;
  b.scale_factor = 1.0;
  b.x = -0.0;
  c.x = 0.0;
  EXPECT_EQ(b, c);
  c.system->members[0].name = "Other";
  EXPECT_NE(b, c);

  Topology t =
      make_topology({make_screen("x", "A", 0, 0, 1, 1), make_screen("x", "B", 0, 0, 1, 1)});
  ASSERT_NE(t.screen("x"), nullptr);
  EXPECT_EQ(t.screen("x")->node_id, "A");  // first match in list order
  EXPECT_EQ(t.screen("y"), nullptr);
}

// ---- geometry

TEST(ScreenGeometry, EdgeSteps) {
  // 600 mm over 1920 pixels: one display pixel is 0.3125 mm.
  const Screen s = with_display(make_screen("s", "n", 0, 0, 600, 400), {0, 0, 1920, 1080});
  EXPECT_DOUBLE_EQ(s.display_band().x, 0.3125);
  using K = EdgeStep::Kind;
  struct Case {
    const char* name;
    Point point, velocity;
    double min_speed;
    EdgeStep expected;
  };
  const Case cases[] = {
      {"near the right edge moving right", {599.8, 200}, {1, 0}, 0, {K::Leaves, {601, 200}}},
      {"near the right edge moving left", {599.8, 200}, {-1, 0}, 0, {K::AtEdge, {}}},
      {"middle", {300, 200}, {1, 0}, 0, {K::Inside, {}}},
      {"top-right corner moving up and right", {599.9, 0.1}, {1, -1}, 0, {K::Leaves, {601, -1}}},
      {"bottom edge moving down", {300, 399.9}, {0, 3}, 0, {K::Leaves, {300, 401}}},
      {"left edge moving left", {0.2, 200}, {-1, 0}, 0, {K::Leaves, {-1, 200}}},
      {"slower than the minimum", {599.8, 200}, {150, 0}, 200, {K::AtEdge, {}}},
      {"faster than the minimum", {599.8, 200}, {250, 0}, 200, {K::Leaves, {601, 200}}},
      {"negative minimum counts as 0", {599.8, 200}, {150, 0}, -5, {K::Leaves, {601, 200}}},
      {"NaN minimum counts as 0", {599.8, 200}, {150, 0}, nan, {K::Leaves, {601, 200}}},
      {"NaN velocity never exits", {599.8, 200}, {nan, nan}, 0, {K::AtEdge, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.edge_step_min_speed(c.point, c.velocity, c.min_speed), c.expected);
    if (c.min_speed == 0) {
      EXPECT_EQ(s.edge_step(c.point, c.velocity), c.expected);
    }
  }
}

TEST(ScreenGeometry, ExitSide) {
  const Screen s = make_screen("s", "n", 0, 0, 600, 400);
  struct Case {
    const char* name;
    Point point;
    std::optional<Edge> side;
  };
  const Case cases[] = {
      {"equal excess right and bottom", {660, 440}, Edge::Right},
      {"bottom excess larger", {660, 480}, Edge::Bottom},
      {"exactly on the right edge", {600, 200}, Edge::Right},
      {"inside", {300, 200}, std::nullopt},
      {"above", {300, -40}, Edge::Top},
      {"left", {-1, 200}, Edge::Left},
      {"NaN point", {nan, nan}, std::nullopt},
      {"worked example (900, 450)", {900, 450}, Edge::Right},
      {"worked example (700, 500)", {700, 500}, Edge::Bottom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.exit_side(c.point.x, c.point.y), c.side);
  }
}

TEST(ScreenGeometry, ApproachAngleAndEntrySlide) {
  const Screen source = make_screen("s", "n", 0, 0, 600, 1000);
  const Screen target = with_display(make_screen("t", "n", 600, 200, 300, 300), {0, 0, 1080, 1080});
  EXPECT_FALSE(target.approach_angle(Edge::Right, 590, 300).has_value());
  const auto angle = target.approach_angle(Edge::Right, 590, 150);
  ASSERT_TRUE(angle.has_value());
  EXPECT_GT(*angle, 0.0);
  EXPECT_LE(*angle, 1.0471975511965979);
  const auto steep = target.approach_angle(Edge::Right, 599, 0);
  ASSERT_TRUE(steep.has_value());
  EXPECT_EQ(*steep, 1.0471975511965979);

  struct Case {
    const char* name;
    Point beyond;
    double distance;
    bool reference_pixels;
    double expected_y;
  };
  const Case cases[] = {
      {"1000 reference pixels", {601, 100}, 1000, true, 200 + 1000 * 0.26458333333333334 / 2},
      {"2000 reference pixels reach the middle", {601, 100}, 2000, true, 350},
      {"level with the span", {601, 300}, 2000, true, 200},
      {"target pixels: 1080 px over 300 mm", {601, 100}, 360, false, 200 + 50},
      {"below the span slides up", {601, 550}, 2000, true, 50},
      {"NaN distance slides nothing", {601, 100}, nan, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Point entry = Screen::slide_entry_point(source, target, c.beyond, {600, 200}, c.distance,
                                                  c.reference_pixels);
    EXPECT_NEAR(entry.y, c.expected_y, 1e-9);
    EXPECT_EQ(entry.x, 600);
  }
}

TEST(ScreenGeometry, DisplayMappings) {
  const Screen s = with_display(make_screen("s", "n", 100, 50, 600, 340), {1920, 0, 1920, 1080});
  const DesktopRect& r = s.system->bounds;
  struct Case {
    const char* name;
    Point pixel, delta;
    bool linear;
    std::optional<Point> expected;
  };
  const Case cases[] = {
      {"last pixel moving right snaps to the edge",
       {1920 + 1919, 500},
       {1, 0},
       false,
       Point{700, 50 + 340 * 500 / 1080.0}},
      {"middle pixel", {1920 + 960, 540}, {1, 0}, false, Point{400, 220}},
      {"first pixel moving left snaps to the edge", {1920, 540}, {-1, 0}, false, Point{100, 220}},
      {"beyond the display is rewound along the delta",
       {1920 + 1940, 540},
       {40, 0},
       false,
       Point{700, 220}},
      {"linear keeps the raw position", {1920 + 960, 540}, {1, 0}, true, Point{400, 220}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mapped =
        s.point_from_display(c.pixel.x, c.pixel.y, c.delta.x, c.delta.y, r, c.linear);
    ASSERT_EQ(mapped.has_value(), c.expected.has_value());
    EXPECT_NEAR(mapped->point.x, c.expected->x, 1e-9);
    EXPECT_NEAR(mapped->point.y, c.expected->y, 1e-9);
  }
  // Without a system display a point off the rectangle has no mapping.
  Screen bare = s;
  bare.system.reset();
  EXPECT_FALSE(bare.point_from_display(1000, 540, 1, 0, r, false));
  EXPECT_FALSE(s.point_from_display(10, 10, 1, 0, DesktopRect{0, 0, 0, 1080}, false));

  // The pixel that shows a point always lies inside the display.
  for (double x : {-100.0, 100.0, 400.0, 699.999, 700.0, 5000.0, nan}) {
    const Point p = s.display_point(x, 390, {});
    EXPECT_GE(p.x, r.x);
    EXPECT_LE(p.x, r.x + r.width - 1);
    EXPECT_EQ(p.y, r.y + r.height - 1);
  }
}

TEST(ScreenGeometry, ValidBoundsNeedFiniteFarEdgesBeyondTheOrigin) {
  struct Case {
    const char* name;
    Screen screen;
    bool valid;
  };
  const Case cases[] = {
      {"ordinary", make_screen("s", "n", -300, 40, 600, 400), true},
      {"tiny", make_screen("s", "n", 0, 0, 1e-300, 1e-300), true},
      {"far but still wider than the rounding", make_screen("s", "n", 1e15, 1e15, 600, 400), true},
      // 1e308 + 600 rounds back to 1e308: a rectangle without extent.
      {"origin swallows the width", make_screen("s", "n", 1e308, 0, 600, 400), false},
      {"origin swallows the height", make_screen("s", "n", 0, 1e308, 600, 400), false},
      {"far edge overflows", make_screen("s", "n", 1.7e308, 0, 1e308, 400), false},
      {"zero width", make_screen("s", "n", 0, 0, 0, 400), false},
      {"negative height", make_screen("s", "n", 0, 0, 600, -400), false},
      {"nan origin", make_screen("s", "n", nan, 0, 600, 400), false},
      {"nan height", make_screen("s", "n", 0, 0, 600, nan), false},
      {"infinite width", make_screen("s", "n", 0, 0, inf, 400), false},
      {"infinite origin", make_screen("s", "n", 0, -inf, 600, 400), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.screen.has_valid_bounds(), c.valid) << c.name;
}

// Degenerate rectangles and points must give a no-op or no result: never a crash, a loop or a
// division by zero.
TEST(ScreenGeometry, DegenerateInputsHaveNoResultOrAreNoOps) {
  const Screen screens[] = {
      make_screen("nan", "n", nan, 0, 600, 400),
      make_screen("negative", "n", 0, 0, -600, 400),
      make_screen("zero", "n", 0, 0, 0, 0),
      make_screen("infinite", "n", 0, 0, inf, 400),
      with_display(make_screen("zero display", "n", 0, 0, 600, 400), {0, 0, 0, 0}),
      with_display(make_screen("nan display", "n", 0, 0, 600, 400), {nan, 0, nan, 1080}),
  };
  const DesktopRect fallback{10, 20, 100, 50};
  for (const Screen& s : screens) {
    SCOPED_TRACE(s.id);
    const Point band = s.display_band();
    EXPECT_TRUE(std::isfinite(band.x) || !std::isfinite(s.width));
    if (!s.well_formed()) {
      EXPECT_EQ(s.clamp_point(5, 6), (Point{5, 6}));
    }
    (void)s.edge_step({1, 1}, {1, 1});
    (void)s.exit_side(nan, 1);
    (void)s.approach_angle(Edge::Top, 1, 1);
    (void)Screen::slide_entry_point(s, s, {1e9, 1}, {0, 0}, 100, false);
    EXPECT_FALSE(s.point_from_display(nan, 1, 1, 1, fallback, false));
    EXPECT_FALSE(s.point_from_display(1, 1, 1, 1, DesktopRect{0, 0, nan, 10}, false));
    if (!s.system) {
      const Point p = s.display_point(3, 4, fallback);
      EXPECT_GE(p.x, 10);
      EXPECT_LE(p.x, 109);
      EXPECT_GE(p.y, 20);
      EXPECT_LE(p.y, 69);
    }
  }
}

}  // namespace
}  // namespace quillmere::domain
