// The Hop state and the helpers around a Hop: the Screen beyond a point, the Portal scale, the
// Portal decision's step, and the crossing settings of this Node's own displays.

#include "quillmere/node/hop.hpp"

#include <gtest/gtest.h>

#include "quillmere/node/testing/recording_links.hpp"

namespace quillmere::node {
namespace {

using testing::recording_sender;

domain::Screen screen(std::string id, std::string node, double x, double y, double w, double h) {
  domain::Screen s = domain::Screen::new_assumed(node, x, y);
  s.id = std::move(id);
  s.width = w;
  s.height = h;
  return s;
}

domain::Screen with_display(domain::Screen s, double px_w, double px_h, bool primary) {
  s.system = domain::SystemDisplay{{0, 0, px_w, px_h}, {}, primary};
  return s;
}

// The Portal side as far as the Hop helpers see it: records every call.
class RecordingDecision final : public PortalDecision {
 public:
  void store_crossing(const CrossingRecord& crossing) override {
    calls.push_back("store " + crossing.target.id);
  }
  void record_sample(domain::Point delta, base::clock::TimePoint sample_at,
                     base::clock::TimePoint crossing_at) override {
    calls.push_back("record " + std::to_string(delta.x) + " " +
                    std::to_string((crossing_at - sample_at).count()));
  }
  std::vector<AttemptEvent> observe_crossing(const CrossingRecord& crossing) override {
    calls.push_back("observe " + crossing.target.id);
    return {AttemptEvent{crossing.source.node_id, crossing.target.node_id,
                         protocol::messages::AttemptEnd{7}}};
  }
  std::vector<AttemptSummary> attempts() const override { return summaries; }

  std::vector<std::string> calls;
  std::vector<AttemptSummary> summaries;
};

TEST(HopTarget, TheScreenBeyondThePointAmongThoseThatTakeFocus) {
  domain::Topology t;
  t.screens = {screen("a-1", "a", 0, 0, 600, 400), screen("b-high", "b", 600, -100, 500, 250),
               screen("c-low", "c", 600, 200, 500, 300), screen("d-low", "d", 600, 150, 500, 300)};
  auto [sender, links] = recording_sender("a", {"b", "c", "d"});
  sender.cannot_insert = {"d"};

  // Beyond the right border at y 300: c-low covers that height; d-low would too but cannot insert.
  auto target = hop::target_for_point(t, "a-1", 605, 300, sender);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (domain::HopTarget{"c-low", "c", domain::Point{600, 300}}));
  // At y 20 b-high covers it; the entry point lies on its left border at the point's height.
  target = hop::target_for_point(t, "a-1", 640, 20, sender);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (domain::HopTarget{"b-high", "b", domain::Point{600, 20}}));

  links->unlink("b");
  links->unlink("c");
  EXPECT_EQ(hop::target_for_point(t, "a-1", 605, 300, sender).error(),
            domain::NearestError::NoHopTarget);
  EXPECT_EQ(hop::target_for_point(t, "a-1", 300, 200, sender).error(),
            domain::NearestError::NoHopTarget);
  EXPECT_EQ(hop::target_for_point(t, "gone", 605, 300, sender).error(),
            domain::NearestError::ActiveScreenNotFound);
}

TEST(HopStateRecord, FocusHomeAndRemap) {
  const domain::Screen own = screen("a-1", "a", 0, 0, 600, 400);
  const domain::Screen remote = screen("b-1", "b", 600, 0, 600, 400);
  auto [sender, links] = recording_sender("a", {"b"});
  HopState hop = HopState::create(own);
  EXPECT_EQ(hop.position, (domain::Point{300, 200}));
  EXPECT_EQ(hop.last_local_screen, "a-1");

  hop.held_buttons.insert(MouseButton::Left);
  hop.pending_pointer = true;
  hop.drift.start = base::clock::Clock::now();
  hop.set_focus(remote, 700, 100);
  EXPECT_EQ(hop.focused_node, "b");
  EXPECT_EQ(hop.last_local_screen, "a-1");
  EXPECT_EQ(hop.last_local_position, (domain::Point{300, 200}));
  EXPECT_TRUE(hop.held_buttons.empty());
  EXPECT_FALSE(hop.pending_pointer);
  EXPECT_FALSE(hop.drift.start);

  domain::Topology before;
  before.screens = {own, remote};
  EXPECT_EQ(hop.home_screen(before, sender)->id, "a-1");
  // The focused Screen moves 100 mm right: the pointer moves with it, and the Focus Node learns.
  domain::Topology after = before;
  after.screens[1].x += 100;
  // This Node's Screen doubles its width: its remembered position keeps its place on it.
  after.screens[0].width = 1200;
  hop.remap(before, after);
  EXPECT_EQ(hop.position, (domain::Point{800, 100}));
  EXPECT_EQ(hop.last_local_position, (domain::Point{600, 200}));
  ASSERT_TRUE(hop.pending_pointer);
  hop.flush_pointer(sender);
  EXPECT_EQ(links->take().size(), 1U);

  domain::Topology renamed;
  renamed.screens = {screen("b-1", "b", 600, 0, 600, 400), screen("a-2", "a", -600, 0, 600, 400)};
  EXPECT_EQ(hop.home_screen(renamed, sender)->id, "a-2");
  renamed.screens.pop_back();
  EXPECT_EQ(hop.home_screen(renamed, sender).error(), texts::no_home_screen);
}

TEST(HopScale, PixelsPerMillimetreOnTheTarget) {
  const domain::Screen local = with_display(screen("a-1", "a", 0, 0, 600, 300), 2400, 1200, true);
  const domain::Screen bare_local = screen("a-2", "a", 0, 300, 600, 300);
  const domain::Screen remote = screen("b-1", "b", 600, 0, 500, 250);
  domain::Topology t;
  t.screens = {local, bare_local, remote};
  const DisplaySize sample{1000, 500};

  EXPECT_EQ(hop::screen_ratio(t, "a", local, false, sample), (domain::Point{4.0, 4.0}));
  EXPECT_EQ(hop::screen_ratio(t, "a", bare_local, false, sample), (domain::Point{1.0, 1.0}));
  // Focus already on another Node: the sample's display tells.
  EXPECT_EQ(hop::screen_ratio(t, "a", remote, true, sample), (domain::Point{2.0, 2.0}));
  // From this Node: its primary display tells.
  EXPECT_EQ(hop::screen_ratio(t, "a", remote, false, sample), (domain::Point{4.8, 4.8}));
  domain::Topology no_primary;
  no_primary.screens = {bare_local, remote};
  EXPECT_EQ(hop::screen_ratio(no_primary, "a", remote, false, std::nullopt),
            (domain::Point{1.0, 1.0}));
  EXPECT_EQ(hop::screen_ratio(no_primary, "a", remote, false, sample), (domain::Point{2.0, 2.0}));
}

TEST(HopPortalStep, ATimedSampleIsRecordedWithTheCrossing) {
  RecordingDecision decision;
  CrossingRecord crossing;
  crossing.source = screen("a-1", "a", 0, 0, 600, 400);
  crossing.target = screen("b-1", "b", 600, 0, 600, 400);
  crossing.at = base::clock::Clock::now();
  PointerSample sample;
  sample.kind = PointerSample::Kind::LocalMotion;
  sample.delta = domain::Point{3, 0};
  sample.at = crossing.at - std::chrono::milliseconds(2);

  auto events = hop::apply_portal_step(decision, crossing, sample);
  EXPECT_EQ(decision.calls,
            (std::vector<std::string>{"store b-1", "record 3.000000 2000000", "observe b-1"}));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target_node, "b");

  decision.calls.clear();
  sample.kind = PointerSample::Kind::Untimed;
  hop::apply_portal_step(decision, crossing, sample);
  EXPECT_EQ(decision.calls, (std::vector<std::string>{"observe b-1"}));
}

TEST(HopDesktopSettings, WhichCrossingsTheCaptureTakesOver) {
  mesh::ReplicaView view;
  view.hop_speed = 9000;  // beyond the range: the capture gets the largest speed
  view.system_transitions = false;
  domain::Topology t;
  t.screens = {with_display(screen("a-1", "a", 0, 0, 600, 400), 1920, 1080, true),
               screen("b-1", "b", 600, 0, 600, 400), screen("c-1", "c", 1200, 0, 600, 400)};
  auto [sender, links] = recording_sender("a", {"b", "c"});
  sender.cannot_insert = {"c"};
  HopState hop = HopState::create(t.screens[0]);
  RecordingDecision decision;

  // One display of its own: no plan, whatever else holds.
  DesktopSettings settings = hop::desktop_settings(view, t, hop, sender, decision, true, 3);
  EXPECT_EQ(settings.window_span, default_window_span);
  EXPECT_EQ(settings.hop_speed, 3000);
  EXPECT_EQ(settings.topology_generation, 3U);
  EXPECT_FALSE(settings.accepting_computed);
  EXPECT_EQ(hop::desktop_request(settings, "a", t), domain::PointerMode::held());

  // A second display: the capture walks a plan over the Nodes that take Focus.
  t.screens.push_back(with_display(screen("a-2", "a", 0, 400, 600, 400), 1920, 1080, false));
  decision.summaries = {AttemptSummary{"a", "b", AttemptLogStart{0, 90}},
                        AttemptSummary{"a", "b", std::nullopt},
                        AttemptSummary{"a", "b", AttemptLogStart{5, 0}}};
  settings = hop::desktop_settings(view, t, hop, sender, decision, true, 4);
  EXPECT_EQ(settings.accepting, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(settings.window_span, 90);
  EXPECT_EQ(hop::desktop_request(settings, "a", t),
            domain::PointerMode::planned(domain::HopPlan{"a", t, {"a", "b"}, 3000, 90, false}));

  // Not holding, or Focus elsewhere: nothing computed.
  EXPECT_FALSE(hop::desktop_settings(view, t, hop, sender, decision, false, 4).accepting_computed);
  HopState away = hop;
  away.set_focus(t.screens[1], 700, 10);
  EXPECT_FALSE(hop::desktop_settings(view, t, away, sender, decision, true, 4).accepting_computed);
  // The system carries the pointer between this Node's displays itself.
  view.system_transitions = true;
  settings = hop::desktop_settings(view, t, hop, sender, decision, true, 4);
  EXPECT_FALSE(settings.accepting_computed);
  EXPECT_EQ(hop::desktop_request(settings, "a", t), domain::PointerMode::system());
  EXPECT_EQ(hop::read_shared_plan(view), view.phase_tuning);
}

}  // namespace
}  // namespace quillmere::node
