#include "quillmere/domain/arrangement.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere::domain::arrangement {
namespace {

using Err = ArrangementError;
constexpr double px_mm = mm_per_reference_pixel;

Screen display(std::string id, DesktopRect bounds, bool primary = false, std::string node = "me") {
  Screen s;
  s.id = std::move(id);
  s.node_id = std::move(node);
  s.system = SystemDisplay{bounds, {DisplayMember{s.id + "-m", "Monitor " + s.id}}, primary};
  return s;
}

// A display already on the canvas at (x, y) with its Assumed size.
Screen placed(Screen s, double x, double y) {
  s.x = x;
  s.y = y;
  s.width = s.system->bounds.width * px_mm;
  s.height = s.system->bounds.height * px_mm;
  return s;
}

Screen other_node(std::string id, double x, double width) {
  Screen s = Screen::new_assumed("them", x, 40);
  s.id = std::move(id);
  s.width = width;
  return s;
}

TEST(Arrangement, ContactRule) {
  const DesktopRect a{0, 0, 1920, 1080};
  struct Case {
    const char* name;
    DesktopRect b;
    std::optional<EdgeContact> contact;
    bool touching;
  };
  const Case cases[] = {
      {"right, lower", {1920, 100, 1920, 1080}, EdgeContact{0, -100, Edge::Right}, true},
      {"left", {-1280, 0, 1280, 1024}, EdgeContact{0, 0, Edge::Left}, true},
      {"top", {300, -1080, 1920, 1080}, EdgeContact{0, -300, Edge::Top}, true},
      {"bottom", {-100, 1080, 1920, 1080}, EdgeContact{0, 100, Edge::Bottom}, true},
      {"corner only", {1920, 1080, 1920, 1080}, std::nullopt, false},
      {"overlapping", {1000, 500, 1920, 1080}, std::nullopt, false},
      {"sharing the edge", {1920, 0, 1920, 1080}, EdgeContact{0, 0, Edge::Right}, true},
      {"a gap of 10 pixels", {1930, 0, 1920, 1080}, EdgeContact{10, 0, Edge::Right}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contact(a, c.b), c.contact);
    EXPECT_EQ(touching_side(display("a", a), display("b", c.b)).has_value(), c.touching);
  }
  // The threshold: 0.01 pixel touches, 0.02 does not.
  EXPECT_TRUE(touching_side(display("a", {0, 0, 2, 2}), display("b", {2.01, 0, 2, 2})));
  EXPECT_FALSE(touching_side(display("a", {0, 0, 2, 2}), display("b", {2.02, 0, 2, 2})));
}

TEST(Arrangement, Validation) {
  auto no_system = display("x", {0, 0, 10, 10}, true);
  no_system.system.reset();
  auto no_members = display("x", {0, 0, 10, 10}, true);
  no_members.system->members.clear();
  auto empty_member = display("x", {0, 0, 10, 10}, true);
  empty_member.system->members[0].id.clear();
  auto same_member = display("y", {10, 0, 10, 10});
  same_member.system->members[0].id = "x-m";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double big = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    std::vector<Screen> displays;
    std::optional<Err> error;
  };
  const Case cases[] = {
      {"two displays sharing an edge",
       {display("x", {0, 0, 10, 10}, true), display("y", {10, 0, 10, 10})},
       std::nullopt},
      {"missing bounds", {no_system}, Err::MissingBounds},
      {"another Node", {display("x", {0, 0, 10, 10}, true, "you")}, Err::InvalidArrangement},
      {"empty id", {display("", {0, 0, 10, 10}, true)}, Err::InvalidArrangement},
      {"repeated id",
       {display("x", {0, 0, 10, 10}, true), display("x", {10, 0, 10, 10})},
       Err::InvalidArrangement},
      {"NaN origin", {display("x", {nan, 0, 10, 10}, true)}, Err::InvalidArrangement},
      {"zero width", {display("x", {0, 0, 0, 10}, true)}, Err::InvalidArrangement},
      {"end not finite", {display("x", {big, 0, big, 10}, true)}, Err::InvalidArrangement},
      {"no members", {no_members}, Err::InvalidArrangement},
      {"member without id", {empty_member}, Err::InvalidArrangement},
      {"member id on two displays",
       {display("x", {0, 0, 10, 10}, true), same_member},
       Err::InvalidArrangement},
      {"overlap by a little",
       {display("x", {0, 0, 10, 10}, true), display("y", {9.5, 0, 10, 10})},
       Err::BoundsOverlap},
      {"no displays", {}, Err::NoSinglePrimary},
      {"no primary", {display("x", {0, 0, 10, 10})}, Err::NoSinglePrimary},
      {"two primaries",
       {display("x", {0, 0, 10, 10}, true), display("y", {10, 0, 10, 10}, true)},
       Err::NoSinglePrimary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_system_displays("me", c.displays);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
  const std::pair<Err, const char*> texts[] = {
      {Err::MissingBounds, "A Screen is missing its system bounds"},
      {Err::InvalidArrangement, "Invalid system display arrangement"},
      {Err::BoundsOverlap, "System display bounds overlap"},
      {Err::NoSinglePrimary, "System display arrangement must include one primary Screen"},
      {Err::InvalidPlacement, "Invalid Screen placement"},
      {Err::NoLongerActive, "The Screen is no longer active"},
      {Err::NoNeighbour, "Release the Screen beside another Screen on the same computer"},
      {Err::ScreenIdTaken, "Screen ID already belongs to another Node"},
  };
  for (const auto& [error, t] : texts) EXPECT_EQ(text(error), t);
}

TEST(Arrangement, Placement) {
  const Screen l = placed(display("l", {0, 0, 1920, 1080}, true), 0, 0);
  const Screen r = placed(display("r", {1920, 0, 1920, 1080}), l.width, 0);
  const std::vector<Screen> screens{l, r};
  {
    SCOPED_TRACE("dropped below L with a gap of 10 mm");
    const auto p = place_screen(screens, {"r", {100, l.height + 10}});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->anchor, "l");
    EXPECT_EQ(p->side, Edge::Top);
    EXPECT_NEAR(p->offset, 100 / px_mm, 1e-9);
    EXPECT_EQ(p->layout, (EdgeContact{10, 100, Edge::Top}));
  }
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    ScreenMove move;
    Err error;
  };
  Screen bare = r;
  bare.system.reset();
  Screen flat = l;
  flat.system->bounds.height = 0;  // no millimetres per pixel to turn the canvas offset into pixels
  const Case failures[] = {
      {"NaN origin",
       screens,
       {"r", {std::numeric_limits<double>::quiet_NaN(), 0}},
       Err::InvalidPlacement},
      {"unknown Screen", screens, {"zz", {0, 0}}, Err::NoLongerActive},
      {"Screen without a display", {l, bare}, {"r", {0, 500}}, Err::NoLongerActive},
      {"a single display", {l}, {"l", {0, 500}}, Err::NoNeighbour},
      {"overlapping drop", screens, {"r", {10, 10}}, Err::NoNeighbour},
      {"anchor without a pixel height", {flat, r}, {"r", {l.width + 5, 0}}, Err::InvalidPlacement},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    const auto p = place_screen(c.screens, c.move);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(Arrangement, PlacementTiesKeepTheCurrentNeighbour) {
  // a and b on the canvas 200 mm apart; m currently sits against b on both the canvas and the
  // system desktop. A drop halfway is equally far from both.
  auto screens = [](DesktopRect m_bounds) {
    Screen a = display("a", {0, 0, 1920, 1080}, true);
    Screen b = display("b", {3840, 0, 1920, 1080});
    Screen m = display("m", m_bounds);
    for (Screen* s : {&a, &b, &m}) {
      s->width = 100;
      s->height = 100;
    }
    a.x = 0;
    b.x = 300;
    m.x = 200;
    return std::vector<Screen>{a, b, m};
  };
  const auto with_neighbour = place_screen(screens({1920, 0, 1920, 1080}), {"m", {150, 0}});
  ASSERT_TRUE(with_neighbour.has_value());
  EXPECT_EQ(with_neighbour->anchor, "b");
  const auto without = place_screen(screens({1920, 5000, 1920, 1080}), {"m", {150, 0}});
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->anchor, "a");
}

TEST(Arrangement, ResultCheck) {
  const ScreenPlacement placement{"r", "l", Edge::Top, 377.5, {10, 100, Edge::Top}};
  const Screen l = display("l", {0, 0, 1920, 1080}, true);
  const std::string adjusted =
      "The system adjusted the Screen position. The Configurator shows the actual arrangement and "
      "your gap.";
  struct Case {
    const char* name;
    std::vector<Screen> displays;
    std::optional<std::string> failure;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"as requested", {l, display("r", {377.5, 1080, 1920, 1080})}, std::nullopt, std::nullopt},
      {"within 0.01 pixel",
       {l, display("r", {377.509, 1080, 1920, 1080})},
       std::nullopt,
       std::nullopt},
      {"offset moved", {l, display("r", {377.53, 1080, 1920, 1080})}, std::nullopt, adjusted},
      {"another side", {l, display("r", {1920, 0, 1920, 1080})}, std::nullopt, adjusted},
      {"no longer touching", {l, display("r", {377.5, 1200, 1920, 1080})}, std::nullopt, adjusted},
      {"moved display gone", {l}, std::nullopt, adjusted},
      {"the system failed",
       {l},
       std::string("access denied"),
       std::string("The system could not apply the requested arrangement: access denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_result(placement, c.displays, c.failure), c.notice);
  }
}

TEST(Arrangement, MergeOfANewNode) {
  Topology topology{3, {other_node("them-screen", 0, 500)}};
  std::vector<Screen> saved;
  Screen p = display("p", {0, 0, 1920, 1080}, true);
  Screen s = display("s", {1920, 0, 1920, 1080});
  s.reported_size = SizeMm{600, 340};
  ASSERT_TRUE(merge_reported_displays(topology, saved, "me", {s, p}, std::nullopt));
  EXPECT_EQ(topology.revision, 4u);
  ASSERT_EQ(topology.screens.size(), 3u);
  const Screen& mp = topology.screens[1];
  const Screen& ms = topology.screens[2];
  // The primary first, where the Node's default Screen would go.
  EXPECT_EQ(mp.id, "p");
  EXPECT_EQ(mp.x, 580);
  EXPECT_EQ(mp.y, 40);
  EXPECT_EQ(mp.size_source, SizeSource::Assumed);
  EXPECT_DOUBLE_EQ(mp.width, 1920 * px_mm);
  EXPECT_EQ(ms.size_source, SizeSource::Reported);
  EXPECT_EQ(ms.width, 600);
  EXPECT_DOUBLE_EQ(ms.x, 580 + mp.width);
  EXPECT_EQ(ms.y, 40);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], mp);

  // The same displays again change nothing.
  const Topology before = topology;
  ASSERT_TRUE(merge_reported_displays(topology, saved, "me", {s, p}, std::nullopt));
  EXPECT_EQ(topology, before);

  // Failures leave both lists alone.
  const std::vector<Screen> saved_before = saved;
  Screen taken = display("them-screen", {3840, 0, 1920, 1080});
  EXPECT_EQ(merge_reported_displays(topology, saved, "me", {p, taken}, std::nullopt).error(),
            Err::ScreenIdTaken);
  EXPECT_EQ(merge_reported_displays(topology, saved, "me", {s}, std::nullopt).error(),
            Err::NoSinglePrimary);
  EXPECT_EQ(topology, before);
  EXPECT_EQ(saved, saved_before);
}

// A size the user set survives every new report of the display; without one the display's own
// report beats the assumed pixel size.
TEST(Arrangement, MergeTakesTheCanvasSizeFromTheSavedManualSize) {
  Screen p = display("p", {0, 0, 1920, 1080}, true);
  p.reported_size = SizeMm{600, 340};
  Screen saved_p = placed(p, 40, 40);
  saved_p.manual_size = SizeMm{700, 394};
  Screen s = display("s", {1920, 0, 1920, 1080});
  s.reported_size = SizeMm{500, 280};
  Screen saved_s = placed(s, 40 + 700, 40);
  saved_s.manual_size = SizeMm{900, 500};
  Topology topology{0, {saved_p, saved_s}};
  std::vector<Screen> saved{saved_p};  // s has no saved entry: its manual size is not taken
  ASSERT_TRUE(merge_reported_displays(topology, saved, "me", {p, s}, std::nullopt));
  const Screen& mp = *topology.screen("p");
  const Screen& ms = *topology.screen("s");
  EXPECT_EQ(mp.size_source, SizeSource::Manual);
  EXPECT_EQ(mp.manual_size, (SizeMm{700, 394}));
  EXPECT_EQ(mp.width, 700);
  EXPECT_EQ(mp.height, 394);
  EXPECT_EQ(ms.size_source, SizeSource::Reported);
  EXPECT_FALSE(ms.manual_size.has_value());
  EXPECT_EQ(ms.width, 500);
  EXPECT_EQ(ms.x, 40 + 700);  // beside p at its manual width
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1], ms);
}

TEST(Arrangement, MergeKeepsTheUsersGapWhenTheSidesStay) {
  const Screen p = display("p", {0, 0, 1920, 1080}, true);
  const Screen saved_p = placed(p, 0, 0);
  const Screen saved_s = placed(display("s", {1920, 0, 1920, 1080}), saved_p.width + 30, 0);
  struct Case {
    const char* name;
    DesktopRect s_bounds;
    Point expected;
  };
  const Case cases[] = {
      {"same bounds: saved positions", {1920, 0, 1920, 1080}, {saved_p.width + 30, 0}},
      {"lowered by 100 px: the canvas gap stays",
       {1920, 100, 1920, 1080},
       {saved_p.width + 30, 100 * px_mm}},
      {"moved below: pixel contact", {0, 1080, 1920, 1080}, {0, saved_p.height}},
      {"apart from everything: saved position", {5000, 0, 1920, 1080}, {saved_p.width + 30, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Topology topology{0, {saved_p, saved_s}};
    std::vector<Screen> saved{saved_p, saved_s};
    ASSERT_TRUE(merge_reported_displays(topology, saved, "me", {p, display("s", c.s_bounds)},
                                        std::nullopt));
    EXPECT_NEAR(topology.screens[1].x, c.expected.x, 1e-9);
    EXPECT_NEAR(topology.screens[1].y, c.expected.y, 1e-9);
    EXPECT_EQ(topology.screens[0].x, 0);
  }
  {
    SCOPED_TRACE("apart from everything without a saved entry: pixel distance from the root");
    Topology topology{0, {saved_p}};
    std::vector<Screen> saved{saved_p};
    ASSERT_TRUE(merge_reported_displays(topology, saved, "me",
                                        {p, display("f", {5000, 200, 1920, 1080})}, std::nullopt));
    EXPECT_EQ(topology.screens[1].x, 5000);
    EXPECT_EQ(topology.screens[1].y, 200);
  }
}

TEST(Arrangement, MergeAfterMovingThePrimary) {
  // P (primary) and S side by side; the user drops P below S with a gap of 10 mm and 20 mm in.
  const Screen saved_p = placed(display("p", {0, 0, 1920, 1080}, true), 580, 40);
  const Screen saved_s = placed(display("s", {1920, 0, 1920, 1080}), 580 + saved_p.width, 40);
  Topology topology{1, {saved_p, saved_s}};
  std::vector<Screen> saved{saved_p, saved_s};
  const auto placement =
      place_screen(topology.screens, {"p", {saved_s.x + 20, saved_s.y + saved_s.height + 10}});
  ASSERT_TRUE(placement.has_value());
  EXPECT_EQ(placement->anchor, "s");
  EXPECT_EQ(placement->side, Edge::Top);

  // The system keeps the primary at its origin and moves S above it.
  const std::vector<Screen> read_back{display("p", {0, 0, 1920, 1080}, true),
                                      display("s", {-placement->offset, -1080, 1920, 1080})};
  EXPECT_EQ(apply_result(*placement, read_back, std::nullopt), std::nullopt);
  ASSERT_TRUE(merge_reported_displays(topology, saved, "me", read_back, *placement));
  const Screen& p = *topology.screen("p");
  const Screen& s = *topology.screen("s");
  EXPECT_EQ(s.x, saved_s.x);  // the neighbour keeps its canvas position
  EXPECT_EQ(s.y, saved_s.y);
  EXPECT_NEAR(p.x, saved_s.x + 20, 1e-9);
  EXPECT_NEAR(p.y, saved_s.y + saved_s.height + 10, 1e-9);
  EXPECT_EQ(topology.revision, 2u);
}

}  // namespace
}  // namespace quillmere::domain::arrangement
