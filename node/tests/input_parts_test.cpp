// The parts of the input-source state on their own: what each decides without the loop.

#include "quillmere/node/input_parts.hpp"

#include <gtest/gtest.h>

#include "desk.hpp"
#include "quillmere/node/testing/recording_links.hpp"
#include "quillmere/node/testing/scripted_capture.hpp"
#include "spy_input.hpp"

namespace quillmere::node {
namespace {

using testing::desk_screen;
using testing::run_step;
using testing::ScriptedCapture;

// ---- the lease as this Node holds it

TEST(LeaseHoldingTest, AnotherMeshIsOnlyAChangeFromAKnownOne) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
    bool other;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "m1", false},  // the joined Group's hash arrives after the join
      {"m1", "m1", false},
      {"m1", "m2", true},
      {"m1", std::nullopt, true},  // it left the Group
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    LeaseHolding holding(c.before);
    EXPECT_EQ(holding.enter_mesh(c.after), c.other)
        << c.before.value_or("-") << " -> " << c.after.value_or("-");
    EXPECT_FALSE(holding.enter_mesh(c.after)) << "the new hash is taken up";
  }
}

TEST(LeaseHoldingTest, OursOnlyForASettledRecordNamingThisNode) {
  struct Case {
    std::optional<Focus> record;
    bool settled;
    bool ours;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, false},
      {Focus{1, "a", "b", "b-1", 1, 1}, true, true},
      {Focus{1, "a", "b", "b-1", 1, 1}, false, false},  // an offer not committed yet
      {Focus{1, "b", "a", "a-1", 1, 1}, true, false},
  };
  for (const Case& c : cases) {
    LeaseHolding holding(std::nullopt);
    if (c.record) holding.lease().set_current(*c.record, c.settled);
    EXPECT_EQ(holding.ours("a"), c.ours);
  }
}

TEST(LeaseHoldingTest, AResetForgetsTheLeaseAndEndsHolding) {
  LeaseHolding holding("m1");
  holding.lease().set_current(Focus{4, "a", "a", "a-1", 1, 1}, true);
  holding.lease().capture = {{"b", true}, {"c", false}};
  holding.start_holding(base::clock::Clock::now());
  ASSERT_TRUE(holding.holding());
  holding.reset();
  EXPECT_FALSE(holding.holding());
  EXPECT_FALSE(holding.lease().current);
  EXPECT_FALSE(holding.enter_mesh("m1"));  // the Mesh stays the same
  // The members' links outlive the reset, and they report their capture only once per link.
  const std::map<std::string, bool, std::less<>> reported = {{"b", true}, {"c", false}};
  EXPECT_EQ(holding.lease().capture, reported);
}

// ---- this Node's capture

class OwnCaptureTest : public ::testing::Test {
 protected:
  OwnCaptureTest() { part_.attach(capture_, nullptr); }

  void suppress(bool wanted) { run_step(io_, part_.suppress(wanted)); }
  void apply(const DesktopSettings& settings, platform::OwnDisplaysMode mode) {
    run_step(io_, part_.apply(settings, std::move(mode)));
  }

  asio::io_context io_;
  std::shared_ptr<ScriptedCapture> capture_ = std::make_shared<ScriptedCapture>();
  OwnCapture part_;
};

TEST_F(OwnCaptureTest, SuppressionIsAskedOnlyWhenItChangesOrWasForgotten) {
  suppress(true);
  suppress(true);
  EXPECT_EQ(capture_->suppressions, (std::vector<bool>{true}));
  // A refusal is not remembered: the next sync asks again.
  capture_->suppress_answer = false;
  suppress(false);
  capture_->suppress_answer = true;
  suppress(false);
  EXPECT_EQ(capture_->suppressions, (std::vector<bool>{true, false, false}));
  part_.forget_applied();
  suppress(false);
  EXPECT_EQ(capture_->suppressions.size(), 4u);
  // At the lease's hand-over the capture is asked whatever it confirmed.
  run_step(io_, part_.suppress_again());
  run_step(io_, part_.suppress_again());
  EXPECT_EQ(capture_->suppressions, (std::vector<bool>{true, false, false, false, true, true}));
}

TEST_F(OwnCaptureTest, ARefusedPlanFallsBackToHoldingThePointer) {
  DesktopSettings settings;
  settings.hop_speed = 500;
  const platform::OwnDisplaysMode planned = domain::PointerMode::planned(domain::HopPlan{});

  capture_->own_displays_answer = false;
  apply(settings, planned);
  ASSERT_EQ(capture_->modes.size(), 2u);
  EXPECT_EQ(capture_->modes[1], domain::PointerMode::held());
  EXPECT_FALSE(part_.applied(settings));  // the fallback was refused too
  EXPECT_FALSE(part_.carries_own_displays());

  capture_->own_displays_answer = true;
  apply(settings, planned);
  EXPECT_TRUE(part_.applied(settings));
  EXPECT_TRUE(part_.carries_own_displays());
  DesktopSettings other = settings;
  other.hop_speed = 600;
  EXPECT_FALSE(part_.applied(other));
  part_.forget_applied();
  EXPECT_FALSE(part_.applied(settings));
}

// A capture whose stream ended; whether it comes back by itself is the test's choice.
class EndedCapture final : public platform::CaptureSession {
 public:
  explicit EndedCapture(bool recovering) : recovering_(recovering) {}
  asio::awaitable<bool> grab() override { co_return true; }
  asio::awaitable<bool> release(std::optional<platform::ReleasePlace>) override { co_return true; }
  asio::awaitable<bool> suppress(bool) override { co_return true; }
  asio::awaitable<bool> own_displays(platform::OwnDisplaysMode) override { co_return true; }
  platform::CaptureState state() const override { return {}; }
  bool recovers() const override { return recovering_; }
  asio::awaitable<std::optional<platform::CapturedInput>> next_event() override {
    co_return std::nullopt;
  }
  std::optional<domain::Point> cursor_position() const override { return std::nullopt; }

 private:
  bool recovering_;
};

TEST(OwnCaptureReplaceTest, OnlyAnEndedCaptureThatDoesNotRecoverIsReplacedAndOnlyFromADesktop) {
  asio::io_context io;
  platform::MockDesktop desktop;
  (void)desktop.start();
  const std::shared_ptr<platform::Desktop> from(std::shared_ptr<void>(), &desktop);
  struct Case {
    const char* name;
    bool recovering;
    bool with_desktop;
    bool replaced;
  };
  for (const Case& c : std::vector<Case>{{"recovers by itself", true, true, false},
                                         {"no desktop", false, false, false},
                                         {"replaced", false, true, true}}) {
    OwnCapture part;
    auto ended = std::make_shared<EndedCapture>(c.recovering);
    part.attach(ended, c.with_desktop ? from : nullptr);
    EXPECT_EQ(run_step(io, part.replace_ended()), c.replaced) << c.name;
    EXPECT_EQ(part.session() != ended, c.replaced) << c.name;
    EXPECT_TRUE(part.session()) << c.name;
  }
  OwnCapture none;
  EXPECT_FALSE(run_step(io, none.replace_ended()));
}

// ---- Portal attempts

TEST(PortalAttemptsTest, AnAttemptInvolvesTheNodesOfItsTwoScreensUntilItEnds) {
  domain::Topology topology{
      0,
      {desk_screen("a-1", "a", 0), desk_screen("b-1", "b", 600), desk_screen("c-1", "c", 0, 400)}};
  PortalAttempts part;
  EXPECT_FALSE(part.any());
  // Toward b-1 at 1000 mm/s until the attempt starts.
  base::clock::TimePoint now = base::clock::Clock::now();
  double x = 430;
  for (int i = 0; i < 16 && !part.any(); ++i) {
    now += std::chrono::milliseconds(8);
    x += 8;
    portals::Observation in;
    in.dx = 8;
    in.x = x;
    in.y = 200;
    in.scale = portals::Scale{2, 3};
    in.target = topology.screen("b-1");
    in.topology = &topology;
    in.current = topology.screen("a-1");
    in.sample_time = now;
    in.now = now;
    (void)part.observe(in);
  }
  ASSERT_TRUE(part.any());
  EXPECT_TRUE(part.involves("a"));
  EXPECT_TRUE(part.involves("b"));
  EXPECT_FALSE(part.involves("c"));
  // Nothing is drawn here: routing the ending sends nothing and keeps nothing.
  auto links = std::make_shared<testing::RecordingLinks>(std::set<std::string, std::less<>>{"b"});
  const portals::AttemptEvents ended = part.end_all();
  EXPECT_FALSE(ended.empty());
  part.route(ended, topology, Sender{"a", links, {}}, now);
  EXPECT_TRUE(links->take().empty());
  EXPECT_FALSE(part.any());
  EXPECT_FALSE(part.involves("b"));
}

// ---- Focus placement

class FocusPlacementTest : public ::testing::Test {
 protected:
  domain::Topology topology_{0, {desk_screen("a-1", "a", 0), desk_screen("b-1", "b", 600)}};
  std::shared_ptr<testing::SpyInput> input_ = std::make_shared<testing::SpyInput>();
  FocusPlacement part_{std::move(*FocusNode::create("a", input_, std::nullopt))};
  const std::optional<Focus> here_ = Focus{2, "b", "a", "a-1", 100, 100};
};

TEST_F(FocusPlacementTest, LosingTheAbilityToInsertGivesFocusUpOnce) {
  part_.start(true, true);
  ASSERT_TRUE(part_.place(std::nullopt, here_, topology_));
  ASSERT_TRUE(input_->has_focus());
  EXPECT_TRUE(part_.update_insertion(true, false, here_, topology_));
  EXPECT_FALSE(input_->has_focus());
  EXPECT_FALSE(input_->cursor_hidden());
  const std::size_t cursor_changes = input_->cursor_changes.size();
  EXPECT_FALSE(part_.update_insertion(true, false, here_, topology_));
  EXPECT_EQ(input_->cursor_changes.size(), cursor_changes);
  // The desktop's flag is kept even when the ability to insert stays.
  EXPECT_FALSE(part_.update_insertion(false, false, here_, topology_));
  EXPECT_FALSE(part_.desktop_accepts());
  // Being able to insert again places nothing by itself.
  EXPECT_TRUE(part_.update_insertion(true, true, here_, topology_));
  EXPECT_FALSE(input_->has_focus());
  EXPECT_TRUE(part_.can_insert());
}

TEST_F(FocusPlacementTest, RemoteFocusOnAScreenThatLeftTheTopologyEnds) {
  part_.start(true, true);
  EXPECT_FALSE(part_.drop_lost_screen(topology_));  // no Focus here
  ASSERT_TRUE(part_.place(std::nullopt, here_, topology_));
  EXPECT_FALSE(part_.drop_lost_screen(topology_));
  EXPECT_TRUE(input_->has_focus());
  const domain::Topology without{0, {desk_screen("b-1", "b", 600)}};
  EXPECT_TRUE(part_.drop_lost_screen(without));
  EXPECT_FALSE(input_->has_focus());
  EXPECT_FALSE(input_->cursor_hidden());
  EXPECT_FALSE(part_.focus_position());
  EXPECT_FALSE(part_.drop_lost_screen(without));
}

}  // namespace
}  // namespace quillmere::node
