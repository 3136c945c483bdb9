#include "quillmere/portals/previews.hpp"

#include <gtest/gtest.h>

#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::portals {
namespace {

using namespace std::chrono_literals;

const base::clock::TimePoint t0 = base::clock::TimePoint{} + 1000s;

CrossingStrip strip(double x, domain::Edge edge, double start, double end) {
  return CrossingStrip{domain::DesktopRect{x, 0, 1920, 1080}, edge, start, end};
}

// The strips of a preview: one per Screen of its Topology whose id ends with the previewed one.
std::vector<CrossingStrip> strips_of(const std::string& screen, const domain::Topology& topology) {
  std::vector<CrossingStrip> out;
  for (const domain::Screen& s : topology.screens) {
    if (s.id == screen) out.push_back(strip(s.x, domain::Edge::Right, s.y, s.y + s.height));
  }
  if (screen == "both") {
    out.push_back(strip(1920, domain::Edge::Left, 0, 100));
    out.push_back(strip(0, domain::Edge::Right, 0, 100));
  }
  return out;
}

domain::Topology topology_of(std::string id, double x) {
  domain::Screen s;
  s.id = std::move(id);
  s.x = x;
  s.height = 100;
  return domain::Topology{1, {s}};
}

class PreviewsTest : public ::testing::Test {
 protected:
  platform::MockDesktop desktop_;
  CrossingPreviews previews_{crossing_preview_lifetime, desktop_.start()->portal_output};
  void send() { previews_.send_strips(strips_of); }
};

TEST_F(PreviewsTest, PreviewsOfTwoConfiguratorsShowTogetherSortedAndOnce) {
  previews_.update_preview("b", 1, "both", {}, t0);
  previews_.update_preview("a", 7, "s1", topology_of("s1", 0), t0);
  previews_.update_preview("a", 8, "s2", topology_of("s2", 1920), t0);
  send();
  ASSERT_EQ(desktop_.crossings().size(), 1u);
  EXPECT_EQ(desktop_.crossings()[0],
            (std::vector<CrossingStrip>{strip(0, domain::Edge::Right, 0, 100),
                                        strip(1920, domain::Edge::Right, 0, 100),
                                        strip(1920, domain::Edge::Left, 0, 100)}));
  // An unchanged list is sent again.
  send();
  EXPECT_EQ(desktop_.crossings().size(), 2u);
}

TEST_F(PreviewsTest, AfterTheLastPreviewEndsOneEmptyList) {
  send();
  EXPECT_TRUE(desktop_.crossings().empty());
  previews_.update_preview("a", 1, "s1", topology_of("s1", 0), t0);
  send();
  previews_.remove_preview("a", 1);
  send();
  send();
  const auto sent = desktop_.crossings();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].empty());
}

TEST_F(PreviewsTest, APreviewNotRenewedEndsThreeSecondsAfterItsLastUpdate) {
  previews_.update_preview("a", 1, "s1", topology_of("s1", 0), t0);
  previews_.update_preview("a", 1, "s1", topology_of("s1", 0), t0 + 1s);
  EXPECT_FALSE(previews_.expire(t0 + 4s - 1ns));
  EXPECT_EQ(previews_.size(), 1u);
  EXPECT_TRUE(previews_.expire(t0 + 4s));
  EXPECT_EQ(previews_.size(), 0u);
}

}  // namespace
}  // namespace quillmere::portals
