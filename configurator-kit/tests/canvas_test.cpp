// Tests of the Layout canvas geometry: fitting, zooming, snapping, clamping and resizing.

#include "quillmere/configurator_kit/canvas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere::configurator_kit {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

void expect_near(const Bounds& got, const Bounds& want, double tol = 1e-9) {
  EXPECT_NEAR(got.left, want.left, tol);
  EXPECT_NEAR(got.top, want.top, tol);
  EXPECT_NEAR(got.right, want.right, tol);
  EXPECT_NEAR(got.bottom, want.bottom, tol);
}

TEST(Bounds, EnclosingUnionOffsetAndNaNEquality) {
  EXPECT_FALSE(Bounds::enclosing({}).has_value());
  std::vector<Bounds> one{{1, 2, 3, 4}};
  EXPECT_EQ(Bounds::enclosing(one), (Bounds{1, 2, 3, 4}));
  std::vector<Bounds> two{{1, 2, 3, 4}, {-1, 3, 2, 9}};
  EXPECT_EQ(Bounds::enclosing(two), (Bounds{-1, 2, 3, 9}));
  EXPECT_EQ(Bounds::offset({1, 2, 3, 4}, 10, -1), (Bounds{11, 1, 13, 3}));
  EXPECT_EQ((Bounds{nan, 0, 1, 1}), (Bounds{nan, 0, 1, 1}));
  EXPECT_NE((Bounds{nan, 0, 1, 1}), (Bounds{0, 0, 1, 1}));
}

struct FitCase {
  const char* name;
  std::optional<Bounds> rect;
  double w, h, margin;
  Viewport want;
};

TEST(Viewport, Fitting) {
  const FitCase cases[] = {
      {"small rectangle capped at 2", Bounds{0, 0, 100, 50}, 1100, 600, 50, {2, 450, 250, 2}},
      {"large rectangle centred with margins",
       Bounds{0, 0, 1000, 500},
       1100,
       600,
       50,
       {1, 50, 50, 1}},
      {"offset rectangle", Bounds{100, 200, 1100, 700}, 1100, 600, 50, {1, -50, -150, 1}},
      // 1 DIP available: 1/100 per mm, centred.
      {"view narrower than the margins",
       Bounds{0, 0, 100, 100},
       80,
       600,
       50,
       {0.01, 39.5, 299.5, 0.01}},
      {"no rectangle", std::nullopt, 800, 600, 50, {1, 400, 300, 1}},
      {"zero width", Bounds{5, 5, 5, 50}, 800, 600, 50, {1, 400, 300, 1}},
      {"zero height", Bounds{5, 5, 50, 5}, 800, 600, 50, {1, 400, 300, 1}},
      {"no view", Bounds{0, 0, 10, 10}, 0, 600, 50, {1, 0, 300, 1}},
      {"negative view", Bounds{0, 0, 10, 10}, 800, -2, 50, {1, 400, -1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Viewport v = Viewport::fitting(c.rect, c.w, c.h, c.margin);
    EXPECT_NEAR(v.scale, c.want.scale, 1e-12);
    EXPECT_NEAR(v.fit_scale, c.want.fit_scale, 1e-12);
    EXPECT_NEAR(v.offset_x, c.want.offset_x, 1e-9);
    EXPECT_NEAR(v.offset_y, c.want.offset_y, 1e-9);
  }
}

struct ZoomCase {
  const char* name;
  Viewport start;
  double factor;
  double want_zoom;
};

TEST(Viewport, ZoomedClampsAndKeepsThePivot) {
  const ZoomCase cases[] = {
      {"in", {2, 10, 20, 2}, 1.25, 1.25},
      {"out", {2, 10, 20, 2}, 0.8, 0.8},
      {"in stops at 4", {2, 10, 20, 2}, 100, 4},
      {"out stops at 0.2", {2, 10, 20, 2}, 0.001, 0.2},
      {"from a zoomed view", {6, -3, 7, 2}, 2, 4},
      {"wheel notch", {1, 0, 0, 1}, std::exp(120.0 / 1200), 1.1051709180756477},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double px = 333, py = 222;
    domain::Point before = Viewport::to_topology(c.start, px, py);
    Viewport v = Viewport::zoomed(c.start, c.factor, px, py);
    EXPECT_NEAR(v.zoom(), c.want_zoom, 1e-12);
    EXPECT_EQ(v.fit_scale, c.start.fit_scale);
    domain::Point after = Viewport::to_topology(v, px, py);
    EXPECT_NEAR(after.x, before.x, 1e-9);
    EXPECT_NEAR(after.y, before.y, 1e-9);
  }
}

TEST(Viewport, Mapping) {
  Viewport v{2, 10, -20, 1};
  EXPECT_EQ(Viewport::to_view(v, {1, 2, 3, 4}), (Bounds{12, -16, 16, -12}));
  EXPECT_EQ(Viewport::to_topology(v, 12, -16), (domain::Point{1, 2}));
  EXPECT_EQ(Viewport::visible_rect(v, 100, 40), (Bounds{-5, 10, 45, 30}));
}

struct SnapCase {
  const char* name;
  std::vector<Bounds> moving;
  std::vector<Bounds> others;
  double threshold;
  domain::Point want;
};

TEST(EdgeSnap, Offset) {
  const SnapCase cases[] = {
      {"left edge 3 mm right of a right edge touches it",
       {{103, 0, 203, 50}},
       {{0, 500, 100, 600}},
       5,
       {-3, 0}},
      // Left edges 4 apart, touching position 2 away: the smaller wins.
      {"nearest candidate wins", {{4, 0, 50, 10}}, {{0, 100, 2, 200}}, 5, {-2, 0}},
      {"exactly the threshold is taken", {{105, 0, 205, 10}}, {{0, 100, 100, 200}}, 5, {-5, 0}},
      {"just above is not", {{105.001, 0, 205, 10}}, {{0, 100, 100, 200}}, 5, {0, 0}},
      // (0, 8) gives d − e = −2, (22, 40) gives c − f = +2: the first one met wins.
      {"equal magnitude: the earlier other Screen wins",
       {{10, 0, 20, 10}},
       {{0, 100, 8, 200}, {22, 100, 40, 200}},
       5,
       {-2, 0}},
      {"equal magnitude, other order",
       {{10, 0, 20, 10}},
       {{22, 100, 40, 200}, {0, 100, 8, 200}},
       5,
       {2, 0}},
      // One other (0, 12): d − e = +2 for the first moving interval (10, 20) and c − e = −2 for the
      // second (2, 30): the earlier moving interval wins.
      {"equal magnitude: the earlier moving Screen wins",
       {{10, 0, 20, 10}, {2, 0, 30, 10}},
       {{0, 100, 12, 200}},
       5,
       {2, 0}},
      {"no others", {{10, 0, 20, 10}}, {}, 5, {0, 0}},
      {"threshold 0 without alignment", {{10, 0, 20, 10}}, {{0, 11, 9, 19}}, 0, {0, 0}},
      {"y axis independently", {{0, 13, 10, 23}}, {{500, 0, 600, 10}}, 5, {0, -3}},
      {"group: nearest over all moving",
       {{0, 0, 10, 10}, {30, 0, 40, 10}},
       {{41, 100, 50, 200}},
       5,
       {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Point got = EdgeSnap::offset(c.moving, c.others, c.threshold);
    EXPECT_NEAR(got.x, c.want.x, 1e-9);
    EXPECT_NEAR(got.y, c.want.y, 1e-9);
  }
}

TEST(EdgeSnap, EdgeOffsets) {
  std::vector<Bounds> others{{100, 100, 200, 200}};
  auto [x, y] = EdgeSnap::edge_offsets(99, 0, others, 5);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, 1);
  EXPECT_FALSE(y.has_value());
  auto [x2, y2] = EdgeSnap::edge_offsets(203, 198, others, 5);
  EXPECT_EQ(x2, -3);
  EXPECT_EQ(y2, 2);
}

struct ClampCase {
  const char* name;
  Bounds moving, allowed;
  double margin;
  domain::Point want;
};

TEST(DragClamp, Correction) {
  const ClampCase cases[] = {
      {"group left of the area keeps the margin in",
       {-700, 0, -200, 100},
       {0, 0, 1000, 1000},
       12,
       {212, 0}},
      {"group right of the area", {1100, 0, 1600, 100}, {0, 0, 1000, 1000}, 12, {-112, 0}},
      {"group above and below", {0, -300, 100, -100}, {0, 0, 1000, 1000}, 12, {0, 112}},
      {"small group stays wholly inside", {-20, 0, -12, 100}, {0, 0, 1000, 1000}, 12, {20, 0}},
      {"inside needs nothing", {10, 10, 20, 20}, {0, 0, 1000, 1000}, 12, {0, 0}},
      {"partly out but margin kept", {-100, 0, 20, 100}, {0, 0, 1000, 1000}, 12, {0, 0}},
      {"degenerate moving", {-700, 0, -700, 100}, {0, 0, 1000, 1000}, 12, {0, 0}},
      {"degenerate allowed", {-700, 0, -200, 100}, {0, 0, 1000, 0}, 12, {0, 0}},
      {"negative margin", {-700, 0, -200, 100}, {0, 0, 1000, 1000}, -5, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DragClamp::correction(c.moving, c.allowed, c.margin), c.want);
  }
}

Screen display_screen(double px_w, double px_h) {
  Screen s;
  s.id = "s";
  s.node_id = "n";
  s.width = 531.3;
  s.height = 298.9;
  s.system = SystemDisplay{DesktopRect{0, 0, px_w, px_h}, {}, true};
  return s;
}

TEST(ScreenResizing, SizeIsClampedToTheDiagonalLimits) {
  const struct {
    double inches, w, h;
  } cases[] = {{24, 531.31, 298.86},    {4, 110.69, 62.26},      {5, 110.69, 62.26},
               {150, 3320.70, 1867.90}, {151, 3320.70, 1867.90}, {0, 110.69, 62.26}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inches);
    SizeMm s = ScreenResizing::size(c.inches, 16.0 / 9);
    EXPECT_NEAR(s.width, c.w, 0.005);
    EXPECT_NEAR(s.height, c.h, 0.005);
  }
}

struct RectCase {
  const char* name;
  ResizeCorner corner;
  domain::Point pointer;
  std::vector<Bounds> others;
  double threshold;
  Bounds want;
};

TEST(ScreenResizing, Rect) {
  // A 4:3 Screen of 20 inches: 406.4 by 304.8 mm.
  const double a = 4.0 / 3;
  const Bounds start{100, 100, 506.4, 404.8};
  const RectCase cases[] = {
      {"bottom-right unchanged keeps the top-left",
       ResizeCorner::BottomRight,
       {506.4, 404.8},
       {},
       0,
       start},
      // 25 inches: 508 by 381.
      {"bottom-right grows", ResizeCorner::BottomRight, {608, 481}, {}, 0, {100, 100, 608, 481}},
      {"top-left keeps the bottom-right",
       ResizeCorner::TopLeft,
       {-1.6, 23.8},
       {},
       0,
       {-1.6, 23.8, 506.4, 404.8}},
      {"top-right", ResizeCorner::TopRight, {608, 23.8}, {}, 0, {100, 23.8, 608, 404.8}},
      {"bottom-left", ResizeCorner::BottomLeft, {-1.6, 481}, {}, 0, {-1.6, 100, 506.4, 481}},
      {"past the fixed corner gives 5 inches",
       ResizeCorner::BottomRight,
       {0, 0},
       {},
       0,
       {100, 100, 201.6, 176.2}},
      // The right edge 608 lies 2 mm left of 610: width 510 → 25.098 inches.
      {"x edge snaps",
       ResizeCorner::BottomRight,
       {608, 481},
       {{610, 1000, 700, 1100}},
       5,
       {100, 100, 610, 482.5}},
      // Bottom 481 is 3 from 484 and right 608 is 2 from 610: x wins.
      {"smaller snap decides",
       ResizeCorner::BottomRight,
       {608, 481},
       {{610, 1000, 700, 1100}, {2000, 484, 2100, 600}},
       5,
       {100, 100, 610, 482.5}},
      {"y edge snaps alone",
       ResizeCorner::BottomRight,
       {608, 481},
       {{2000, 484, 2100, 600}},
       5,
       {100, 100, 612, 484}},
      // Snapping to 5 mm wide would mean less than 5 inches: the clamp wins.
      {"snap beyond the limits is not honoured",
       ResizeCorner::BottomRight,
       {0, 0},
       {{104, 1000, 200, 1100}},
       10,
       {100, 100, 201.6, 176.2}},
      // The 5-inch rectangle's left edge (404.8) would snap 195.2 mm right onto 600, which leaves
      // no positive width: the snap is ignored.
      {"non-positive snap ignored",
       ResizeCorner::TopLeft,
       {506.4 - 1, 404.8 - 1},
       {{600, 2000, 700, 2100}},
       200,
       {404.8, 328.6, 506.4, 404.8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bounds got = ScreenResizing::rect(start, c.corner, c.pointer, a, c.others, c.threshold);
    expect_near(got, c.want, 1e-6);
  }
}

TEST(ArrangementResize, DraggedStartsFromTheStartEveryTime) {
  ArrangementResize r{
      ResizeCorner::BottomRight, {0, 0, 406.4, 304.8}, 4.0 / 3, {0, 0, 406.4, 304.8}};
  ArrangementResize once = r.dragged({508, 381}, {}, 0);
  ArrangementResize twice = once.dragged({508, 381}, {}, 0);
  EXPECT_EQ(once, twice);
  EXPECT_EQ(once.start, r.start);
  expect_near(once.rect, {0, 0, 508, 381}, 1e-9);
}

TEST(ScreenSizeExtensions, AspectTextsAndResized) {
  Screen s = display_screen(1920, 1080);
  ASSERT_TRUE(ScreenSizeExtensions::pixel_aspect(s).has_value());
  EXPECT_DOUBLE_EQ(*ScreenSizeExtensions::pixel_aspect(s), 16.0 / 9);
  EXPECT_TRUE(ScreenSizeExtensions::size_for(s, 24).has_value());
  EXPECT_FALSE(ScreenSizeExtensions::size_for(s, nan).has_value());
  EXPECT_FALSE(ScreenSizeExtensions::size_for(s, std::numeric_limits<double>::infinity()));

  Screen empty = display_screen(0, 1080);
  EXPECT_FALSE(ScreenSizeExtensions::can_resize(empty));
  Screen none = s;
  none.system.reset();
  EXPECT_FALSE(ScreenSizeExtensions::can_resize(none));
  EXPECT_FALSE(ScreenSizeExtensions::size_for(none, 24).has_value());

  EXPECT_EQ(ScreenSizeExtensions::diagonal_text(24.0), "24\u2033");
  EXPECT_EQ(ScreenSizeExtensions::diagonal_text(21.5), "21.5\u2033");
  EXPECT_EQ(ScreenSizeExtensions::diagonal_text(23.96), "24\u2033");
  EXPECT_EQ(ScreenSizeExtensions::diagonal_text(21.5, ","), "21,5\u2033");

  s.size_source = SizeSource::Assumed;
  EXPECT_EQ(ScreenSizeExtensions::size_summary(s, "1920 × 1080"), "1920 × 1080");
  s.size_source = SizeSource::Reported;
  s.width = 531.31;
  s.height = 298.86;
  EXPECT_EQ(ScreenSizeExtensions::size_summary(s, "1920 × 1080"), "24\u2033 \u00b7 1920 × 1080");

  Screen r = ScreenSizeExtensions::resized(s, {10, 20, 110, 70});
  EXPECT_EQ(r.x, 10);
  EXPECT_EQ(r.y, 20);
  EXPECT_EQ(r.width, 100);
  EXPECT_EQ(r.height, 50);
  ASSERT_TRUE(r.manual_size.has_value());
  EXPECT_EQ(r.manual_size->width, 100);
  EXPECT_EQ(r.size_source, SizeSource::Manual);
  EXPECT_EQ(r.system, s.system);
}

TEST(ResizeCorners, OppositeAndPoint) {
  Bounds b{1, 2, 3, 4};
  EXPECT_EQ(ResizeCorners::opposite(ResizeCorner::TopLeft), ResizeCorner::BottomRight);
  EXPECT_EQ(ResizeCorners::opposite(ResizeCorner::TopRight), ResizeCorner::BottomLeft);
  EXPECT_EQ(ResizeCorners::point_of(ResizeCorner::TopRight, b), (domain::Point{3, 2}));
  EXPECT_EQ(ResizeCorners::point_of(ResizeCorner::BottomLeft, b), (domain::Point{1, 4}));
}

}  // namespace
}  // namespace quillmere::configurator_kit
