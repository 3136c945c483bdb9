#include "quillmere/portals/screens.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "portal_fixtures.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/package/declaration.hpp"
#include "quillmere/portals/drive.hpp"
#include "trace.hpp"

namespace quillmere::portals {
namespace {

using namespace std::chrono_literals;
using protocol::portal_messages::PortalEdge;
using testing::screen;

const TimePoint t0 = TimePoint{} + 1000s;

domain::Screen with_display(domain::Screen s, domain::DesktopRect bounds) {
  s.system = domain::SystemDisplay{bounds, {}, false};
  return s;
}

PortalPick pick_of(std::string key) {
  PortalPick pick;
  pick.portal = std::move(key);
  pick.window = package::builtin_window();
  pick.colors = {{1, 2, 3}};
  pick.style = {{"speed", 7.0}};
  pick.seed = 0.25F;
  return pick;
}

class ScreenPortalsTest : public ::testing::Test {
 protected:
  testing::PortalFolder folder_;
  std::shared_ptr<SharedCatalogue> catalogue_ = folder_.catalogue();
  domain::Screen a1_ = screen("a1", "a", 0, 0, 600, 400);
  domain::Screen b1_ = screen("b1", "b", 600, 0, 600, 400);
  domain::Screen c1_ = screen("c1", "c", 0, 400, 600, 400);
};

TEST_F(ScreenPortalsTest, StoresOnlyAttemptsTouchingItsScreensAndAtMostFour) {
  ScreenPortals store("a", catalogue_);
  store.upsert_attempt({"b", 1}, b1_, c1_, pick_of("aurora"), t0);
  EXPECT_TRUE(store.empty());

  for (std::uint64_t id = 1; id <= 5; ++id) {
    store.upsert_attempt({"a", id}, a1_, b1_, pick_of("aurora"), t0);
  }
  ASSERT_EQ(store.size(), 4u);
  EXPECT_EQ(store.attempts().front().key.id, 2u);
  // A start of a stored attempt starts it afresh at the end.
  store.add_message({"a", 2}, domain::attempt::Approaching{}, t0 + 10ms);
  store.upsert_attempt({"a", 2}, a1_, b1_, pick_of("aurora"), t0 + 20ms);
  ASSERT_EQ(store.size(), 4u);
  EXPECT_EQ(store.attempts().back().key.id, 2u);
  EXPECT_EQ(store.attempts().back().log.size(), 1u);
}

// Attempt ids are each decider's own: the same id from two Nodes names two attempts.
TEST_F(ScreenPortalsTest, AttemptsOfTwoDecidersWithOneIdStayApart) {
  ScreenPortals store("b", catalogue_);
  store.upsert_attempt({"a", 1}, a1_, b1_, pick_of("aurora"), t0);
  store.upsert_attempt({"c", 1}, c1_, b1_, pick_of("glow"), t0);
  ASSERT_EQ(store.size(), 2u);
  store.add_message({"c", 1}, domain::attempt::Approaching{}, t0 + 5ms);
  store.add_update({"c", 1}, domain::UpdateSide::Outgoing, domain::Motion{}, t0 + 8ms);
  store.remove_attempt({"a", 1});
  ASSERT_EQ(store.size(), 1u);
  const StoredAttempt& c = store.attempts().front();
  EXPECT_EQ(c.key, (AttemptKey{"c", 1}));
  EXPECT_EQ(testing::log_kinds(c.log),
            (std::vector<std::string>{"start", "approaching", "update"}));
  // Stamped with this store's clock, in seconds after the start.
  EXPECT_DOUBLE_EQ(c.log[1].time, 0.005);
  EXPECT_DOUBLE_EQ(c.log[2].time, 0.008);
}

TEST_F(ScreenPortalsTest, TheMessageAfterAFullLogRemovesTheAttempt) {
  base::log::TestSink sink;
  ScreenPortals store("a", catalogue_);
  store.upsert_attempt({"a", 1}, a1_, b1_, pick_of("aurora"), t0);
  // The start and 4095 more fill the log.
  for (int i = 0; i < 4095; ++i) {
    store.add_update({"a", 1}, domain::UpdateSide::Outgoing, domain::Motion{}, t0);
  }
  ASSERT_EQ(store.attempts().front().log.size(), 4096u);
  EXPECT_FALSE(sink.contains(base::log::Level::Warn, "quillmere_core::portal::screens"));
  store.add_message({"a", 1}, domain::attempt::Approaching{}, t0);
  EXPECT_TRUE(store.empty());
  store.add_message({"a", 1}, domain::attempt::Approaching{}, t0);
  const auto warnings = sink.find(base::log::Level::Warn, "quillmere_core::portal::screens",
                                  "ignored an attempt with too many messages");
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(ScreenPortalsTest, ResolvingThePick) {
  const ResolvedPortal aurora = screens::resolve_pick(*catalogue_, pick_of("aurora"));
  EXPECT_EQ(aurora.key, "aurora");
  EXPECT_FALSE(aurora.fell_back);
  EXPECT_EQ(aurora.style, std::vector<double>{7.0});
  EXPECT_EQ(aurora.colors, (std::vector<domain::Colour>{{1, 2, 3}}));
  EXPECT_EQ(aurora.flash_frame, (FlashFrame{1.0, 1.0}));

  // Two slots but one colour picked: the package's first Palette; its declared flash frame.
  const ResolvedPortal glow = screens::resolve_pick(*catalogue_, pick_of("glow"));
  EXPECT_EQ(glow.colors, (std::vector<domain::Colour>{{255, 0, 0}, {128, 0, 0}}));
  EXPECT_EQ(glow.style, (std::vector<double>{2.0, 7.0}));
  EXPECT_EQ(glow.flash_frame, (FlashFrame{2.0, 1.0}));

  // Without a usable package: the fallback's package and first Palette.
  const ResolvedPortal missing = screens::resolve_pick(*catalogue_, pick_of("missing"));
  EXPECT_EQ(missing.key, "spiral");
  EXPECT_TRUE(missing.fell_back);
  EXPECT_EQ(missing.colors, (std::vector<domain::Colour>{{255, 128, 0}}));

  // Without the fallback either.
  testing::PortalFolder bare({"aurora"});
  const ResolvedPortal none = screens::resolve_pick(*bare.catalogue(), pick_of("missing"));
  EXPECT_EQ(none, (ResolvedPortal{"spiral", {}, {{1, 2, 3}}, FlashFrame{1.0, 1.0}, true}));
}

// A trace on A: A's store gets the outgoing halves on its Screen, B's the incoming halves.
TEST_F(ScreenPortalsTest, BothNodesBuildTheirHalvesFromOneTrace) {
  testing::Trace t({a1_, b1_});
  t.scale = {2, 3};
  auto output = std::make_shared<platform::NoopPortalOutput>();
  PortalState a("a", catalogue_, output);
  PortalState b("b", catalogue_, output);
  const drive::SendToNode to_b = [&](const std::string& node,
                                     const protocol::messages::PeerMessage& m) {
    ASSERT_EQ(node, "b");
    drive::apply_portal_message(b, t.topology, "a", m, t.now);
  };
  const auto layers = [&](PortalState& s) {
    return s.with_screens([&](ScreenPortals& store) { return store.build_layers(t.now); });
  };

  t.place("a1", 430, 200);
  t.toward = "b1";
  while (t.x + 8 < 600) {
    t.move(8, 0);
    drive::route_portal_update(a, to_b, t.topology, t.last, t.now);
  }
  const auto before = layers(a);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].screen.id, "a1");
  EXPECT_FALSE(before[0].incoming);
  EXPECT_EQ(before[0].edge, PortalEdge::Right);
  EXPECT_EQ(before[0].portal, "spiral");
  for (const auto& layer : layers(b)) EXPECT_TRUE(layer.incoming);

  t.hop("b1", {600, 200}, {600, 200}, 8, 0);
  drive::route_portal_update(a, to_b, t.topology, t.last, t.now);
  t.now += 20ms;
  const auto out = layers(a);
  const auto in = layers(b);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].screen.id, "b1");
  EXPECT_TRUE(in[0].incoming);
  EXPECT_EQ(in[0].edge, PortalEdge::Left);
  EXPECT_EQ(in[0].view.flash.stage, domain::Stage::Appearing);
  EXPECT_EQ(out[0].view.flash.stage, domain::Stage::Appearing);
  EXPECT_DOUBLE_EQ(*in[0].view.anchor, 200.0);
  EXPECT_EQ(in[0].attempt, out[0].attempt);

  // Both stores let the attempt go once its drawing is over: the recede ends when the pointer
  // rests, and the flash has played half a second later.
  drive::route_portal_update(a, to_b, t.topology, t.decide.idle(t.now += 60ms), t.now);
  t.now += 500ms;
  EXPECT_TRUE(layers(a).empty());
  EXPECT_TRUE(layers(b).empty());
  EXPECT_TRUE(a.with_screens([](ScreenPortals& s) { return s.empty(); }));
  EXPECT_TRUE(b.with_screens([](ScreenPortals& s) { return s.empty(); }));
}

TEST_F(ScreenPortalsTest, ALogThatCannotBePlayedEndsTheAttempt) {
  base::log::TestSink sink;
  ScreenPortals store("a", catalogue_);
  store.upsert_attempt({"a", 1}, a1_, b1_, pick_of("aurora"), t0);
  store.add_message({"a", 1}, domain::attempt::Release{}, t0 + 1ms);
  EXPECT_TRUE(store.build_layers(t0 + 2ms).empty());
  EXPECT_TRUE(store.empty());
  const auto warnings = sink.find(base::log::Level::Warn, "quillmere_core::portal::screens",
                                  "ended a Hop attempt with bad messages");
  ASSERT_EQ(warnings.size(), 1u);
}

// One layer of an attempt from a1 to b1 that crossed at y 200 (the drawn crossing) while the
// pointer entered at `entry`, with the given angle of the crossing's motion.
StoredAttempt crossed(const domain::Screen& a1, const domain::Screen& b1, double entry,
                      double angle) {
  StoredAttempt a;
  a.key = {"a", 7};
  a.source = a1;
  a.target = b1;
  a.pick = pick_of("aurora");
  a.portal = {"aurora", {4.0}, {{1, 2, 3}}, {1.0, 1.0}, false};
  domain::Motion m;
  m.anchor = entry;
  m.angle = angle;
  m.speed = 100;
  a.log = {{0.0, domain::attempt::Start{a.pick.window}},
           {0.1, domain::attempt::Approaching{}},
           {0.2, domain::attempt::Cross{200.0, m}}};
  return a;
}

View visible(double anchor, std::optional<domain::Motion> motion = std::nullopt) {
  View v;
  v.flash.stage = domain::Stage::Full;
  v.anchor = anchor;
  v.motion = motion;
  return v;
}

TEST_F(ScreenPortalsTest, LayerGeometry) {
  const domain::Screen a1 = with_display(a1_, {0, 0, 1200, 1200});     // 2 px/mm across, 3 along
  const domain::Screen b1 = with_display(b1_, {1200, 0, 1200, 1200});  // the same
  {
    // Nothing visible, or nowhere to anchor: no layer.
    const StoredAttempt a = crossed(a1, b1, 200.0, 0.0);
    EXPECT_FALSE(screens::build_layer(a, a1, b1, View{}, false, 0.3));
    View unanchored = visible(0.0);
    unanchored.anchor.reset();
    EXPECT_FALSE(screens::build_layer(a, a1, b1, unanchored, false, 0.3));
  }
  {
    // After a shifted crossing the outgoing side stays at the drawn crossing; the incoming one
    // sits where the pointer came in.
    const StoredAttempt a = crossed(a1, b1, 230.0, 0.0);
    const auto out = screens::build_layer(a, a1, b1, visible(180.0), false, 0.3);
    ASSERT_TRUE(out);
    EXPECT_DOUBLE_EQ(*out->view.anchor, 200.0);
    EXPECT_EQ(out->edge_range, (std::pair<double, double>{0.0, 400.0}));
    EXPECT_DOUBLE_EQ(out->edge_length, 1200.0);
    EXPECT_DOUBLE_EQ(out->time, 0.3);
    EXPECT_EQ(out->style, std::vector<double>{4.0});
    EXPECT_FLOAT_EQ(out->seed, 0.25F);

    domain::Motion m;
    m.anchor = 250.0;
    m.offset = 10.0;
    m.distance = 5.0;
    m.speed = 100.0;
    const auto in = screens::build_layer(a, b1, a1, visible(250.0, m), true, 0.3);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->edge, PortalEdge::Left);
    EXPECT_DOUBLE_EQ(*in->view.anchor, 230.0);
    // Offset grows by the anchor's move and, like the distance, is in pixels.
    EXPECT_DOUBLE_EQ(in->view.motion->anchor, 230.0);
    EXPECT_DOUBLE_EQ(in->view.motion->offset, 30.0 * 3.0);
    EXPECT_DOUBLE_EQ(in->view.motion->distance, 10.0);
    EXPECT_DOUBLE_EQ(in->view.motion->speed, 200.0);
  }
  {
    // A diagonal crossing tilts the incoming side toward the drawn crossing, when asked to.
    StoredAttempt a = crossed(a1, b1, 230.0, 0.5);
    EXPECT_FALSE(screens::build_layer(a, b1, a1, visible(230.0), true, 0.3)->view.motion);
    a.pick.corner_tilt = true;
    const auto in = screens::build_layer(a, b1, a1, visible(230.0), true, 0.3);
    ASSERT_TRUE(in->view.motion);
    EXPECT_DOUBLE_EQ(in->view.motion->angle, -std::numbers::pi / 4);
    EXPECT_DOUBLE_EQ(in->view.motion->speed, 1100.0);
  }
}

TEST_F(ScreenPortalsTest, IncomingAnchorsStayInsideTheEdge) {
  // b1 at 2 px/mm along its edge: the default span of 120 px is 60 mm.
  const domain::Screen a1 = screen("a1", "a", 0, 0, 600, 800);
  const domain::Screen b1 = with_display(screen("b1", "b", 600, 0, 600, 400), {0, 0, 1200, 800});
  const domain::Screen short_b = with_display(screen("b1", "b", 600, 0, 600, 40), {0, 0, 1200, 80});
  StoredAttempt a = crossed(a1, b1, 200.0, 0.0);
  a.log.pop_back();  // not crossed yet
  struct Row {
    const char* name;
    const domain::Screen& target;
    double anchor;
    double expected;
  };
  const Row rows[] = {
      {"inside stays", b1, 390.0, 390.0},
      {"below is pulled up by half the span", b1, 500.0, 370.0},
      {"above is pulled down", b1, -10.0, 30.0},
      {"an edge shorter than the span: its middle", short_b, 300.0, 20.0},
  };
  for (const Row& row : rows) {
    const auto in = screens::build_layer(a, row.target, a1, visible(row.anchor), true, 0.1);
    ASSERT_TRUE(in) << row.name;
    EXPECT_DOUBLE_EQ(*in->view.anchor, row.expected) << row.name;
  }
}

TEST_F(ScreenPortalsTest, PhysicalSizeAndDesktopArrangement) {
  // 192 dots per inch: 7.559 px/mm.
  const double px_per_mm = 192.0 / 25.4;
  const domain::Screen a1 = with_display(a1_, {0, 0, 600 * px_per_mm, 400 * px_per_mm});
  StoredAttempt a = crossed(a1, b1_, 200.0, 0.0);
  a.pick.physical_portal_size = true;
  const auto out = screens::build_layer(a, a1, b1_, visible(200.0), false, 0.3);
  EXPECT_NEAR(out->window.span, 240.0, 1e-9);
  EXPECT_NEAR(out->window.depth, 100.0, 1e-9);

  // The displays touch with b's top 400 px lower than a's: an anchor 100 mm down a1 (300 px)
  // lands 300 px up the desktop from b's top, clamped to b's top pixel row.
  const domain::Screen sa = with_display(screen("a1", "a", 0, 0, 600, 400), {0, 0, 1800, 1200});
  const domain::Screen sb =
      with_display(screen("b1", "b", 600, 0, 600, 400), {1801, 400, 1800, 1200});
  StoredAttempt s = crossed(sa, sb, 200.0, 0.0);
  s.log.pop_back();
  s.pick.system_transitions = true;
  const auto mapped = [&](double anchor) {
    return *screens::build_layer(s, sb, sa, visible(anchor), true, 0.1)->view.anchor;
  };
  EXPECT_DOUBLE_EQ(mapped(300.0), (900.0 - 400.0) / 3.0);
  EXPECT_DOUBLE_EQ(mapped(100.0), 0.0);  // clamped to b's top pixel row
  s.pick.system_transitions = false;
  EXPECT_DOUBLE_EQ(mapped(300.0), 300.0);
}

}  // namespace
}  // namespace quillmere::portals
