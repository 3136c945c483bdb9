// Input routing geometry: desktop pixels on the Layout canvas, this Node's own Screen, the
// prepared Topology and native crossings between touching system displays.

#include "quillmere/node/routing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillmere/base/log.hpp"
#include "quillmere/node/log_targets.hpp"

namespace quillmere::node::routing {
namespace {

domain::Screen with_display(std::string id, double x, domain::DesktopRect bounds) {
  domain::Screen s = domain::Screen::new_assumed("a", x, 0);
  s.id = std::move(id);
  s.width = 500;
  s.height = 300;
  s.system = domain::SystemDisplay{bounds, {}, false};
  return s;
}

// Two 1920 px displays side by side; the right one is shorter (1080 against 800 px).
const domain::Screen left = with_display("left", 0, {0, 0, 1920, 1080});
const domain::Screen right = with_display("right", 500, {1920, 0, 1920, 800});

TEST(RoutingTest, LayoutFromDesktop) {
  const domain::Point p = layout_from_desktop(right, 1920 + 960, 400);
  EXPECT_DOUBLE_EQ(p.x, 750);
  EXPECT_DOUBLE_EQ(p.y, 150);
}

TEST(RoutingTest, NativeExitEdgeWhereTheDisplaysTouch) {
  EXPECT_EQ(native_exit_edge(left, right, 500, 100), NativeEdge::Right);
  EXPECT_EQ(native_exit_edge(left, right, 500.5, 200), NativeEdge::Right);
  EXPECT_EQ(native_exit_edge(right, left, 500, 100), NativeEdge::Left);
  // Below the right display's 800 px only the left display extends.
  EXPECT_EQ(native_exit_edge(left, right, 500, 290), std::nullopt);
  EXPECT_EQ(native_exit_edge(left, right, 250, 100), std::nullopt);
  domain::Screen plain = right;
  plain.system.reset();
  EXPECT_EQ(native_exit_edge(left, plain, 500, 100), std::nullopt);
}

TEST(RoutingTest, NativeCrossingState) {
  struct Case {
    std::optional<domain::Point> desktop;
    NativeCrossing state;
  };
  const std::vector<Case> cases = {
      {std::nullopt, NativeCrossing::Neither},
      {domain::Point{1920, 100}, NativeCrossing::OnTarget},  // the target's left edge is inside
      {domain::Point{1919, 100}, NativeCrossing::OnSource},
      {domain::Point{3840, 100}, NativeCrossing::Neither},  // its right edge is not
  };
  for (const Case& c : cases)
    EXPECT_EQ(native_crossing_state(left, right, 500, 100, c.desktop), c.state);
  EXPECT_EQ(native_crossing_state(left, right, 250, 100, domain::Point{1920, 100}),
            NativeCrossing::Neither);
}

TEST(RoutingTest, OwnScreenAndPreparedTopology) {
  domain::Topology t;
  domain::Screen other = domain::Screen::new_assumed("b", 0, 0);
  domain::Screen first = domain::Screen::new_assumed("a", 600, 0);
  first.id = "a-first";
  domain::Screen second = domain::Screen::new_assumed("a", 1200, 0);
  second.id = "a-second";
  t.screens = {other, first, second};
  EXPECT_EQ(own_screen(t, "a")->id, "a-first");
  EXPECT_EQ(own_screen(t, "c").error(), "This Node has no Screen in the Topology");

  const domain::Topology prepared = prepared_topology(t, "c");
  EXPECT_TRUE(own_screen(prepared, "c"));
}

// A Screen without a usable extent is left out, named, and the rest of the Topology stays
// routable; a far-out Screen whose width rounds away counts as one.
TEST(RoutingTest, ScreensThatBreakTheBoundsRuleAreLeftOut) {
  base::log::TestSink logs;
  domain::Screen other = domain::Screen::new_assumed("b", 0, 0);
  domain::Screen flat = domain::Screen::new_assumed("b", 1800, 0);
  flat.id = "flat";
  flat.width = 0;
  domain::Screen endless = domain::Screen::new_assumed("b", 2400, 0);
  endless.id = "endless";
  endless.x = std::numeric_limits<double>::infinity();
  domain::Screen far_out = domain::Screen::new_assumed("a", 1e308, 1e308);
  far_out.id = "a-far";
  const domain::Topology t{3, {other, flat, endless, far_out}};

  const domain::Topology prepared = prepared_topology(t, "a");
  ASSERT_EQ(prepared.screens.size(), 2u);
  EXPECT_EQ(prepared.screens[0], other);
  // This Node's only Screen went: it gets its default one, as when it had none.
  EXPECT_EQ(prepared.screens[1].id, "a-screen");
  EXPECT_TRUE(prepared.screens[1].has_valid_bounds());

  std::vector<std::string> named;
  for (const base::log::Event& e :
       logs.find(base::log::Level::Warn, targets::input_source, texts::screen_left_out))
    named.push_back(e.field("screen").value_or(""));
  EXPECT_EQ(named, (std::vector<std::string>{"flat", "endless", "a-far"}));
}

}  // namespace
}  // namespace quillmere::node::routing
