#include "quillmere/domain/nearest.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quillmere/domain/testing/fixtures.hpp"

namespace quillmere::domain {
namespace {

using testing::make_screen;
using testing::make_topology;
using testing::nan;

const Screen active = make_screen("a", "A", 0, 0, 600, 400);

// One side's segments as (start, end, target id or "", gap).
struct Seg {
  double start, end;
  std::string target;
  double gap;
  bool operator==(const Seg&) const = default;
};

std::vector<Seg> side_segments(const std::vector<HopSegment>& all, Edge side) {
  std::vector<Seg> out;
  for (const HopSegment& s : all) {
    if (s.side == side) out.push_back({s.start, s.end, s.target ? s.target->target_id : "", s.gap});
  }
  return out;
}

TEST(HopTargets, SegmentsByNearestScreen) {
  struct Case {
    const char* name;
    std::vector<Screen> others;
    std::vector<Seg> right;
  };
  const Case cases[] = {
      {"one neighbour", {make_screen("b", "B", 600, 0, 600, 400)}, {{0, 400, "b", 0}}},
      {"split at 200 across a gap of 10",
       {make_screen("b", "B", 610, 0, 500, 200), make_screen("c", "C", 610, 200, 500, 200)},
       {{0, 200, "b", 10}, {200, 400, "c", 10}}},
      // c lies between a and b over part of their shared span, which hides b entirely.
      {"a Screen in between hides the farther one",
       {make_screen("b", "B", 700, 0, 200, 400), make_screen("c", "C", 620, 100, 60, 200)},
       {{0, 400, "c", 20}}},
      {"a neighbour along part of the edge takes all of it",
       {make_screen("b", "B", 600, 100, 600, 100)},
       {{0, 400, "b", 0}}},
      {"nothing beyond", {make_screen("b", "B", -700, 0, 600, 400)}, {{0, 400, "", 0}}},
      {"overlapping Screen is not beyond",
       {make_screen("b", "B", 500, 0, 600, 400)},
       {{0, 400, "", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Screen> screens{active};
    screens.insert(screens.end(), c.others.begin(), c.others.end());
    const auto all = nearest::hop_targets(make_topology(screens), "a", {});
    EXPECT_EQ(side_segments(all, Edge::Right), c.right);
    for (Edge side : {Edge::Left, Edge::Bottom, Edge::Top}) {
      if (c.others.size() == 1 && c.others[0].x < 0 && side == Edge::Left) continue;
      const auto segs = side_segments(all, side);
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].target, "");
    }
  }
}

TEST(HopTargets, NearestTiesGoToTheSmallerId) {
  const Screen b = make_screen("b", "B", 610, 0, 500, 200);
  const Screen ab = make_screen("ab", "B", 610, 200, 500, 200);
  const Screen a2 = make_screen("a2", "B", 610, 200, 500, 200);
  const Screen* facing[] = {&b, &ab};
  // At 200 both cover the position at the same gap.
  EXPECT_EQ(nearest::nearest_screen(facing, active, Edge::Right, 200)->id, "ab");
  const Screen* same_id[] = {&ab, &a2};
  EXPECT_EQ(nearest::nearest_screen(same_id, active, Edge::Right, 300)->id, "a2");
  EXPECT_EQ(nearest::nearest_screen({}, active, Edge::Right, 300), nullptr);
  // A prefix sorts first.
  const Screen abc = make_screen("abc", "B", 610, 200, 500, 200);
  const Screen* prefix[] = {&abc, &ab};
  EXPECT_EQ(nearest::nearest_screen(prefix, active, Edge::Right, 300)->id, "ab");
}

TEST(HopTargets, TargetForPoint) {
  const Topology t = make_topology({active, make_screen("b", "B", 600, 0, 600, 400),
                                    make_screen("d", "D", 0, 400, 600, 400),
                                    make_screen("e", "E", 0, -400, 600, 400)});
  const std::vector<std::string> all{"A", "B", "D"};
  struct Case {
    const char* name;
    std::string active_id;
    Point point;
    std::vector<std::string> accepting;
    std::expected<HopTarget, NearestError> expected;
  };
  const Case cases[] = {
      {"corner case resolves to the right edge",
       "a",
       {900, 450},
       all,
       HopTarget{"b", "B", {600, 400}}},
      {"bottom wins on larger excess", "a", {700, 500}, all, HopTarget{"d", "D", {600, 400}}},
      {"entry clamped into the target", "a", {601, 100}, all, HopTarget{"b", "B", {600, 100}}},
      {"inside the active Screen",
       "a",
       {300, 200},
       all,
       std::unexpected(NearestError::NoHopTarget)},
      {"no accepting Screen beyond",
       "a",
       {-5, 200},
       all,
       std::unexpected(NearestError::NoHopTarget)},
      {"Node not accepting", "a", {300, -1}, all, std::unexpected(NearestError::NoHopTarget)},
      {"unknown active Screen",
       "zz",
       {900, 450},
       all,
       std::unexpected(NearestError::ActiveScreenNotFound)},
      {"NaN point", "a", {nan, 200}, all, std::unexpected(NearestError::NoHopTarget)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearest::hop_target_for_point(t, c.active_id, c.point, c.accepting), c.expected);
  }
  EXPECT_EQ(text(NearestError::ActiveScreenNotFound), "active screen not found in topology");
  EXPECT_EQ(text(NearestError::NoHopTarget), "no other screen is a sensible hop target");

  EXPECT_TRUE(nearest::hop_targets(t, "zz", {}).empty());
  EXPECT_TRUE(nearest::hop_targets(t, "a", {"A"}).empty());
  EXPECT_EQ(nearest::hop_targets(t, "a", {"E"}).size(), 4u);
}

// Over generated Layouts: each side's segments cover it without gaps or overlaps, neighbours
// differ, and the target of a point just beyond a segment is that segment's target.
TEST(HopTargets, InvariantsOverGeneratedLayouts) {
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> count(2, 9);
  std::uniform_int_distribution<int> grid(-8, 8);
  std::uniform_int_distribution<int> extent(1, 6);
  std::uniform_real_distribution<double> jitter(-3.0, 3.0);
  std::uniform_real_distribution<double> fraction(0.05, 0.95);
  std::bernoulli_distribution on_grid(0.6);

  for (int round = 0; round < 400; ++round) {
    std::vector<Screen> screens;
    std::vector<std::string> nodes;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      // Half of the Screens snap to a 100 mm grid so that shared edges and ties are common.
      const bool snap = on_grid(rng);
      const double x = grid(rng) * 100.0 + (snap ? 0.0 : jitter(rng) * 10);
      const double y = grid(rng) * 100.0 + (snap ? 0.0 : jitter(rng) * 10);
      const std::string node = "n" + std::to_string(i % 4);
      screens.push_back(make_screen("s" + std::to_string(n - i), node, x, y, extent(rng) * 100.0,
                                    extent(rng) * 100.0));
      nodes.push_back(node);
    }
    const Topology t = make_topology(screens);
    const Screen& a = t.screens[0];
    const auto all = nearest::hop_targets(t, a.id, {});
    for (Edge side : all_edges) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " side " << name(side));
      std::vector<HopSegment> segs;
      for (const HopSegment& s : all) {
        if (s.side == side) segs.push_back(s);
      }
      const nearest::Span span = nearest::span(a, side);
      ASSERT_FALSE(segs.empty());
      EXPECT_EQ(segs.front().start, span.start);
      EXPECT_EQ(segs.back().end, span.end);
      for (std::size_t i = 0; i < segs.size(); ++i) {
        EXPECT_LT(segs[i].start, segs[i].end);
        if (i + 1 < segs.size()) {
          EXPECT_EQ(segs[i].end, segs[i + 1].start);
          EXPECT_NE(segs[i].target, segs[i + 1].target);
        }
        const double along = segs[i].start + (segs[i].end - segs[i].start) * fraction(rng);
        Point beyond;
        switch (side) {
          case Edge::Right:
            beyond = {a.x + a.width + 0.5, along};
            break;
          case Edge::Left:
            beyond = {a.x - 0.5, along};
            break;
          case Edge::Bottom:
            beyond = {along, a.y + a.height + 0.5};
            break;
          case Edge::Top:
            beyond = {along, a.y - 0.5};
            break;
        }
        const auto target = nearest::hop_target_for_point(t, a.id, beyond, nodes);
        if (segs[i].target) {
          ASSERT_TRUE(target.has_value());
          EXPECT_EQ(target->screen_id, segs[i].target->target_id);
        } else {
          ASSERT_FALSE(target.has_value());
          EXPECT_EQ(target.error(), NearestError::NoHopTarget);
        }
      }
    }
  }
}

TEST(HopTargets, DegenerateActiveScreenGivesNoSegments) {
  for (const Screen& a :
       {make_screen("a", "A", 0, 0, 0, 0), make_screen("a", "A", nan, nan, 600, 400),
        make_screen("a", "A", 0, 0, -600, -400)}) {
    const Topology t = make_topology({a, make_screen("b", "B", 600, 0, 600, 400)});
    EXPECT_TRUE(nearest::hop_targets(t, "a", {}).empty());
    EXPECT_FALSE(nearest::hop_target_for_point(t, "a", {700, 10}, std::vector<std::string>{"B"})
                     .has_value());
  }
}

}  // namespace
}  // namespace quillmere::domain
