// Tests of the Layout canvas snapshot, its stacking order and hit testing.

#include "quillmere/configurator_kit/arrangement.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quillmere::configurator_kit {
namespace {

Screen make_screen(const char* id, const char* node, double x, double y, double w, double h) {
  Screen s;
  s.id = id;
  s.node_id = node;
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  return s;
}

ConfiguratorTopology topology_of(std::vector<ConfiguratorScreen> screens, std::uint64_t rev = 7) {
  return {rev, SharedList<ConfiguratorScreen>(std::move(screens))};
}

MemberStatus member(const char* node, const char* name, bool online, bool input) {
  MemberStatus m;
  m.node_id = node;
  m.display_name = name;
  m.online = online;
  m.accepts_input = input;
  return m;
}

// ---- layout

TEST(ArrangementLayout, DragAvailabilityLabelsAndDevices) {
  Screen named = make_screen("a1", "a", 0, 0, 100, 50);
  named.system = SystemDisplay{std::nullopt, {{"m1", "A"}, {"m2", ""}, {"m3", "B"}}, true};
  auto t = topology_of({{named, true},
                        {make_screen("b1", "b", 200, 0, 100, 50), true},
                        {make_screen("a2", "a", 0, 100, 100, 50), false},
                        {make_screen("c1", "c", 400, 0, 100, 50), true}});
  std::optional<SharedList<MemberStatus>> members(
      std::vector<MemberStatus>{member("a", "Desk", true, true), member("b", "Laptop", true, false),
                                member("a", "Repeat", false, false)});
  ArrangementLayout l(t, members, ArrangementDrag{{"a", {}}, 5, -5, std::nullopt});

  ASSERT_EQ(l.screens().size(), 4u);
  EXPECT_EQ(l.screens()[0].screen.x, 5);
  EXPECT_EQ(l.screens()[2].screen.y, 95);  // a disconnected Screen of the Node moves too
  EXPECT_EQ(l.screens()[1].screen.x, 200);
  EXPECT_EQ(l.screens()[0].label, (ScreenLabel{"A + B", 1}));
  EXPECT_EQ(l.screens()[2].label, (ScreenLabel{{}, 2}));
  EXPECT_TRUE(l.screens()[2].is_disconnected);
  EXPECT_TRUE(l.screens()[2].is_excluded());

  ASSERT_EQ(l.devices().size(), 3u);
  EXPECT_EQ(l.devices()[0],
            (ArrangedDevice{"a", "Desk", DeviceAvailability::Available, {"a1", "a2"}}));
  EXPECT_TRUE(l.devices()[0].is_framed());
  EXPECT_EQ(l.devices()[1].availability, DeviceAvailability::InputUnavailable);
  EXPECT_EQ(l.devices()[2], (ArrangedDevice{"c", "c", DeviceAvailability::Offline, {"c1"}}));
  EXPECT_EQ(l.unavailable_devices(), (std::set<std::string>{"b", "c"}));
  ASSERT_EQ(l.active_screens().size(), 3u);
  EXPECT_EQ(l.active_screens()[1].id, "b1");
  EXPECT_EQ(l.revision(), 7u);
  EXPECT_EQ(l.extent(), (Bounds{5, -5, 500, 145}));
  EXPECT_EQ(l.extent_of("b"), (Bounds{200, 0, 300, 50}));

  // A drag that names a Screen moves that Screen only; a resize shows its rectangle.
  ArrangementResize r{ResizeCorner::BottomRight, {200, 0, 300, 50}, 2, {200, 0, 400, 100}};
  ArrangementLayout resized(t, members, ArrangementDrag{{{}, "b1"}, 0, 0, r});
  EXPECT_EQ(resized.screens()[1].screen.width, 200);
  EXPECT_EQ(resized.screens()[1].screen.size_source, SizeSource::Manual);
  EXPECT_EQ(resized.screens()[0].screen.x, 0);
}

TEST(ArrangementLayout, EmptyAndWithoutMembers) {
  ArrangementLayout empty(topology_of({}), std::nullopt, std::nullopt);
  EXPECT_TRUE(empty.screens().empty());
  EXPECT_TRUE(empty.devices().empty());
  EXPECT_FALSE(empty.extent().has_value());
  ArrangementLayout l(topology_of({{make_screen("a1", "a", 0, 0, 10, 10), true}}), std::nullopt,
                      std::nullopt);
  EXPECT_EQ(l.devices()[0].name, "a");
  EXPECT_EQ(l.devices()[0].availability, DeviceAvailability::Available);
}

TEST(ArrangementLayout, DragSubjectFor) {
  auto t = topology_of({{make_screen("a1", "a", 0, 0, 10, 10), true},
                        {make_screen("a2", "a", 20, 0, 10, 10), true},
                        {make_screen("a3", "a", 40, 0, 10, 10), false},
                        {make_screen("b1", "b", 0, 50, 10, 10), true},
                        {make_screen("c1", "c", 0, 90, 10, 10), true},
                        {make_screen("c2", "c", 20, 90, 10, 10), true}});
  std::optional<SharedList<MemberStatus>> members(std::vector<MemberStatus>{
      member("a", "A", true, false), member("b", "B", true, true), member("c", "C", false, true)});
  ArrangementLayout l(t, members, std::nullopt);
  EXPECT_EQ(l.drag_subject_for("a1"), (DragSubject{{}, "a1"}));  // input unavailable: still alone
  EXPECT_EQ(l.drag_subject_for("a3"), (DragSubject{"a", {}}));   // disconnected
  EXPECT_EQ(l.drag_subject_for("b1"), (DragSubject{"b", {}}));   // the only active Screen
  EXPECT_EQ(l.drag_subject_for("c1"), (DragSubject{"c", {}}));   // offline
  EXPECT_FALSE(l.drag_subject_for("zz").has_value());
}

// ---- order

TEST(ArrangementOrder, NormalisesRaisesAndLowers) {
  auto three = topology_of({{make_screen("s1", "a", 0, 0, 10, 10), true},
                            {make_screen("s2", "b", 5, 5, 10, 10), true},
                            {make_screen("s3", "a", 8, 8, 10, 10), true}});
  ArrangementLayout l(three, std::nullopt, std::nullopt);
  ArrangementOrder empty;
  EXPECT_EQ(empty.screen_ids(l), (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(empty.device_ids(l), (std::vector<std::string>{"a", "b"}));

  ArrangementOrder raised = empty.raising("s1", "a");
  EXPECT_EQ(raised.screen_ids(l), (std::vector<std::string>{"s2", "s3", "s1"}));
  EXPECT_EQ(raised.device_ids(l), (std::vector<std::string>{"b", "a"}));

  // A Screen new to the order lies at the bottom; one that left is dropped and comes back on top.
  auto two = topology_of(
      {{make_screen("s1", "a", 0, 0, 10, 10), true}, {make_screen("s4", "b", 0, 0, 10, 10), true}});
  ArrangementLayout l2(two, std::nullopt, std::nullopt);
  ArrangementOrder both = raised.raising("s3", "a");
  EXPECT_EQ(both.screen_ids(l2), (std::vector<std::string>{"s4", "s1"}));
  EXPECT_EQ(both.raising("s3", "a").screen_ids(l), (std::vector<std::string>{"s2", "s1", "s3"}));

  EXPECT_EQ(empty.raising("a", l).screen_ids(l), (std::vector<std::string>{"s2", "s1", "s3"}));
  ArrangementOrder unknown = raised.raising("zz", l);
  EXPECT_EQ(unknown.screens, raised.screens);
  EXPECT_EQ(unknown.devices.back(), "zz");

  EXPECT_EQ(empty.lowering("s3", l).screen_ids(l), (std::vector<std::string>{"s3", "s1", "s2"}));
}

TEST(ArrangementOrder, HitPrefersScreensAndExcludesRightAndBottomEdges) {
  auto t = topology_of(
      {{make_screen("s1", "a", 0, 0, 10, 10), true}, {make_screen("s2", "a", 5, 5, 10, 10), true}});
  ArrangementLayout l(t, std::nullopt, std::nullopt);
  ArrangementOrder order;
  auto rect = [&](const std::string& id) -> std::optional<Bounds> {
    return Bounds::of(l.screen(id)->screen);
  };
  auto frame = [](const std::string&) -> std::optional<Bounds> { return Bounds{-5, -5, 30, 30}; };
  EXPECT_EQ(order.screen_at(7, 7, l, rect), "s2");
  EXPECT_EQ(order.raising("s1", "a").screen_at(7, 7, l, rect), "s1");
  EXPECT_EQ(order.hit(7, 7, l, rect, frame)->screen_id, "s2");
  EXPECT_EQ(order.hit(15, 7, l, rect, frame)->node_id, "a");  // s2's right edge is outside it
  EXPECT_FALSE(order.hit(30, 0, l, rect, frame).has_value());
  // Lowering the only Screen under the point finds it again.
  EXPECT_EQ(order.lowering("s1", l).screen_at(1, 1, l, rect), "s1");
}

// ---- canvas state and geometry

TEST(ArrangementCanvas, FitResizeZoomAndGeometry) {
  auto t = topology_of({{make_screen("s1", "a", 0, 0, 600, 300), true},
                        {make_screen("s2", "a", 600, 100, 400, 200), true},
                        {make_screen("s3", "b", 0, 400, 100, 100), true}});
  ArrangementLayout l(t, std::nullopt, std::nullopt);
  ArrangementCanvasState c;
  c.fit(&l);
  EXPECT_FALSE(c.fitted);  // no view size yet
  c.resize(1100, 600, &l);
  EXPECT_TRUE(c.fitted);
  EXPECT_EQ(c.viewport, (Viewport{1, 50, 50, 1}));  // 1000 by 500 mm, 50 DIPs around
  c.zoom_by(1.25);
  EXPECT_EQ(c.viewport.zoom(), 1.25);
  c.resize(1100, 600, &l);  // the same size keeps the zoom
  EXPECT_EQ(c.viewport.zoom(), 1.25);
  c.resize(1100, 601, &l);
  EXPECT_EQ(c.viewport.zoom(), 1);

  EXPECT_EQ(ArrangementGeometry::frame_rect(l, {1, 0, 0, 1}, "a"), (Bounds{-8, -26, 1008, 308}));
  EXPECT_FALSE(ArrangementGeometry::frame_rect(l, {1, 0, 0, 1}, "b").has_value());
  EXPECT_EQ(ArrangementGeometry::minimap_rect(1000), (Bounds{872, 8, 992, 78}));

  ArrangementOrder o;
  Viewport v{1, 0, 100, 1};
  EXPECT_EQ(ArrangementGeometry::hit(l, v, o, 2000, 50, 150),
            (ArrangementHit{"s1", CanvasHit::Screen}));
  EXPECT_EQ(ArrangementGeometry::hit(l, v, o, 2000, 50, 500),
            (ArrangementHit{"s3", CanvasHit::Screen}));
  EXPECT_EQ(ArrangementGeometry::hit(l, v, o, 2000, 800, 95),
            (ArrangementHit{"a", CanvasHit::Frame}));
  EXPECT_EQ(ArrangementGeometry::hit(l, v, o, 2000, 1500, 500),
            (ArrangementHit{{}, CanvasHit::None}));
  // The minimap box takes a press whatever lies beneath; its right and bottom edges are outside.
  EXPECT_EQ(ArrangementGeometry::hit(l, v, o, 1000, 900, 77),
            (ArrangementHit{{}, CanvasHit::Minimap}));
  EXPECT_EQ(ArrangementGeometry::hit(l, v, o, 1000, 900, 78).kind, CanvasHit::Frame);
  EXPECT_EQ(ArrangementGeometry::hit(l, v, o, 1000, 992, 50).kind, CanvasHit::None);

  EXPECT_EQ(ArrangementGeometry::dot_step(0.1), 80);
  EXPECT_EQ(ArrangementGeometry::dot_step(0.4), 20);
  EXPECT_EQ(ArrangementGeometry::dot_step(0), 20);

  // An empty layout: the visible rectangle fills the inner box along its limiting axis.
  ArrangementLayout none(topology_of({}), std::nullopt, std::nullopt);
  auto m = ArrangementGeometry::minimap(none, {1, 0, 0, 1}, 1000, 500);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->visible, (Bounds{874, 10, 874 + 116, 10 + 58}));
  auto full = ArrangementGeometry::minimap(l, {1, 0, 0, 1}, 1000, 500);
  ASSERT_EQ(full->screens.size(), 3u);
  EXPECT_NEAR(full->screens[0].rect.right, 874 + 69.6, 1e-9);
  EXPECT_NEAR(full->screens[0].rect.bottom, 10 + 34.8, 1e-9);
  EXPECT_EQ(full->screens[0].rect.left, 874);
}

// ---- crossing runs

std::vector<CrossingRun> runs_of(const char* id, const std::vector<Screen>& screens,
                                 std::set<std::string> skip = {}) {
  return CrossingPreview::runs(id, screens, skip);
}

TEST(CrossingPreview, RunsAndTargets) {
  Screen s = make_screen("s", "n", 0, 0, 100, 50);
  // Alone: one run per edge, no target.
  auto alone = runs_of("s", {s});
  ASSERT_EQ(alone.size(), 4u);
  EXPECT_EQ(alone[0], (CrossingRun{domain::Edge::Right, 0, 50, {}, 0, {}}));
  EXPECT_EQ(alone[3], (CrossingRun{domain::Edge::Top, 0, 100, {}, 0, {}}));
  EXPECT_TRUE(runs_of("gone", {s}).empty());
  EXPECT_TRUE(runs_of("s", {s}, {"n"}).empty());

  // Side by side, 10 apart, equal heights.
  Screen t = make_screen("t", "m", 110, 0, 100, 50);
  auto side = runs_of("s", {s, t});
  EXPECT_EQ(side[0], (CrossingRun{domain::Edge::Right, 0, 50, "t", 10, std::pair{0.0, 50.0}}));
  HopZone z = HopZone::of(side[0]);
  EXPECT_EQ(z.rectangle, (HopZoneRectangle{0, 50, 10}));
  EXPECT_TRUE(z.triangles.empty());
  // A skipped Node is never a target.
  EXPECT_FALSE(runs_of("s", {s, t}, {"m"})[0].target.has_value());

  // Overlapping or only meeting at a corner: never a target.
  Screen over = make_screen("o", "m", 90, 0, 100, 50);
  Screen corner = make_screen("k", "m", 100, 50, 50, 50);
  for (const auto& r : runs_of("s", {s, over, corner})) EXPECT_FALSE(r.target.has_value());

  // A nearer Screen covering part of the shared stretch hides the farther one on the whole edge.
  Screen near = make_screen("near", "m", 105, 0, 5, 10);
  Screen far = make_screen("far", "m", 150, 0, 100, 50);
  auto hidden = runs_of("s", {s, far, near});
  for (const auto& r : hidden) EXPECT_NE(r.target, "far");

  auto right_runs = [](const std::vector<CrossingRun>& all) {
    std::vector<CrossingRun> out;
    for (const auto& r : all) {
      if (r.edge == domain::Edge::Right) out.push_back(r);
    }
    return out;
  };
  // Two targets 10 across, spanning 0..30 and 20..50: where both cover, the smaller id wins.
  Screen zz = make_screen("zz", "m", 110, 0, 50, 30);
  Screen aa = make_screen("aa", "m", 110, 20, 50, 30);
  auto tie = right_runs(runs_of("s", {s, zz, aa}));
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0], (CrossingRun{domain::Edge::Right, 0, 20, "zz", 10, std::pair{0.0, 30.0}}));
  EXPECT_EQ(tie[1].target, "aa");
  EXPECT_EQ(tie[1].start, 20);

  // Over 0..30 the far Screen covers the stretch and wins over the near one beside it.
  Screen cover = make_screen("cover", "m", 150, 0, 10, 30);
  Screen beside = make_screen("beside", "m", 101, 40, 10, 30);
  auto covered = right_runs(runs_of("s", {s, beside, cover}));
  ASSERT_EQ(covered.size(), 2u);
  EXPECT_EQ(covered[0].target, "cover");
  EXPECT_EQ(covered[0].end, 30);
  EXPECT_EQ(covered[1].target, "beside");
  EXPECT_EQ(covered[1].end, 50);
}

TEST(HopZone, RectangleAndTriangles) {
  CrossingRun wide{domain::Edge::Right, 10, 40, "t", 5, std::pair{0.0, 100.0}};
  EXPECT_EQ(HopZone::of(wide), (HopZone{HopZoneRectangle{10, 40, 5}, {}}));
  CrossingRun narrow{domain::Edge::Right, 0, 100, "t", 5, std::pair{20.0, 60.0}};
  EXPECT_EQ(HopZone::of(narrow),
            (HopZone{HopZoneRectangle{20, 60, 5},
                     {{0, 20, 20, 5, HopZoneSide::Low}, {60, 100, 60, 5, HopZoneSide::High}}}));
  CrossingRun touching{domain::Edge::Right, 0, 100, "t", 0, std::pair{20.0, 60.0}};
  EXPECT_EQ(HopZone::of(touching), (HopZone{HopZoneRectangle{20, 60, 0}, {}}));
  CrossingRun beyond{domain::Edge::Right, 0, 10, "t", 5, std::pair{20.0, 60.0}};
  EXPECT_EQ(HopZone::of(beyond), (HopZone{std::nullopt, {{0, 10, 20, 5, HopZoneSide::Low}}}));
  EXPECT_EQ(HopZone::of({domain::Edge::Right, 0, 10, {}, 0, {}}), HopZone{});
}

TEST(CrossingPreview, RunsCoverEveryEdgeWithoutHolesAndNeighboursDiffer) {
  std::mt19937 random(52);
  std::uniform_int_distribution<int> pos(0, 60);
  std::uniform_int_distribution<int> size(2, 25);
  for (int layout = 0; layout < 300; ++layout) {
    std::vector<Screen> screens;
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) ids.push_back("s" + std::to_string(i));
    for (int i = 0; i < 7; ++i) {
      screens.push_back(make_screen(ids[i].c_str(), i % 2 ? "odd" : "even", pos(random) * 5,
                                    pos(random) * 5, size(random) * 5, size(random) * 5));
    }
    for (const auto& s : screens) {
      auto runs = CrossingPreview::runs(*s.id, screens, {});
      std::size_t k = 0;
      for (domain::Edge e :
           {domain::Edge::Right, domain::Edge::Left, domain::Edge::Bottom, domain::Edge::Top}) {
        auto [lo, hi] = CrossingPreview::span(e, s);
        double at = lo;
        const CrossingRun* previous = nullptr;
        for (; k < runs.size() && runs[k].edge == e; ++k) {
          const CrossingRun& r = runs[k];
          ASSERT_EQ(r.start, at) << "hole or overlap on " << *s.id;
          ASSERT_LT(r.start, r.end);
          if (previous) {
            ASSERT_NE(previous->target, r.target) << "neighbours share a target";
          }
          if (r.target) {
            ASSERT_GE(r.gap, 0);
            ASSERT_TRUE(r.target_span.has_value());
          }
          previous = &r;
          at = r.end;
        }
        ASSERT_EQ(at, hi) << "edge not covered on " << *s.id;
      }
      ASSERT_EQ(k, runs.size());
    }
  }
}

TEST(ArrangementLayout, CrossingTargetsOncePerEdge) {
  auto t = topology_of({{make_screen("s", "n", 0, 0, 100, 100), true},
                        {make_screen("t", "m", 110, 0, 50, 20), true},
                        {make_screen("u", "m", 110, 40, 50, 20), true},
                        {make_screen("v", "m", 0, 110, 100, 20), true}});
  ArrangementLayout l(t, std::nullopt, std::nullopt);
  auto targets = l.crossing_targets("s");
  EXPECT_EQ(targets, (std::vector<CrossingTarget>{{"t", domain::Edge::Right},
                                                  {"u", domain::Edge::Right},
                                                  {"v", domain::Edge::Bottom}}));
}

}  // namespace
}  // namespace quillmere::configurator_kit
