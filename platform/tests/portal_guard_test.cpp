#include "quillmere/platform/portal_guard.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::platform {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

PortalLayer layer(std::uint64_t attempt, double time) {
  PortalLayer l;
  l.attempt = attempt;
  l.screen = domain::Screen::new_assumed("alpha", 0, 0);
  l.portal = "ripple";
  l.time = time;
  return l;
}

// A layer whose line the renderer would refuse never reaches the output behind the guard, and
// each attempt's first such layer is logged once.
TEST(GuardedPortalOutput, DropsLayersTheLineCannotCarryAndLogsEachAttemptOnce) {
  base::log::TestSink sink;
  MockDesktop desktop;
  GuardedPortalOutput output(desktop.start().value().portal_output);

  output.draw({layer(1, 0.5), layer(2, nan)});
  output.draw({layer(1, 0.6), layer(2, nan)});
  auto late = layer(3, 0.1);
  late.view.anchor = nan;  // optional: reads back absent, so it goes on
  late.window.hold = std::numeric_limits<double>::infinity();
  output.draw({late});
  output.draw({layer(1, 0.7)});

  auto kept_anchor = layer(4, 0.2);
  kept_anchor.view.anchor = nan;
  output.draw({kept_anchor});
  const auto drawn = desktop.drawings();
  ASSERT_EQ(drawn.size(), 5u);
  EXPECT_EQ(drawn[0], (std::vector<PortalLayer>{layer(1, 0.5)}));
  EXPECT_EQ(drawn[1], (std::vector<PortalLayer>{layer(1, 0.6)}));
  EXPECT_TRUE(drawn[2].empty());
  EXPECT_EQ(drawn[3], (std::vector<PortalLayer>{layer(1, 0.7)}));
  ASSERT_EQ(drawn[4].size(), 1u);
  EXPECT_EQ(drawn[4][0].attempt, 4u);

  const auto drops =
      sink.find(base::log::Level::Warn, "quillmere_platform::portal", "dropped a portal layer");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].field("attempt"), "2");
  EXPECT_EQ(drops[0].field("field"), "time");
  EXPECT_EQ(drops[1].field("attempt"), "3");
  EXPECT_EQ(drops[1].field("field"), "window.hold");
}

TEST(GuardedPortalOutput, DropsStripsTheLineCannotCarryAndPassesTheRest) {
  base::log::TestSink sink;
  MockDesktop desktop;
  GuardedPortalOutput output(desktop.start().value().portal_output);
  const CrossingStrip good{{0, 0, 1920, 1080}, domain::Edge::Right, 10, 20};
  CrossingStrip bad = good;
  bad.end = nan;
  output.crossings({good, bad});
  output.crossings({bad});
  EXPECT_EQ(desktop.crossings(), (std::vector<std::vector<CrossingStrip>>{{good}, {}}));
  EXPECT_EQ(
      sink.find(base::log::Level::Warn, "quillmere_platform::portal", "crossing strip").size(), 1u);

  const PortalProgram program{"ripple", 1, {{1, 2}}, {}};
  output.program(program);
  EXPECT_EQ(desktop.programs(), (std::vector<PortalProgram>{program}));
  desktop.add_failure({"ripple", 1, "too large"});
  EXPECT_EQ(output.take_failures().size(), 1u);
}

}  // namespace
}  // namespace quillmere::platform
