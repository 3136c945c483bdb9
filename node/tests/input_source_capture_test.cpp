// The input-source loop's ends and its capture: stopping ends Focus and lets the capture go, an
// ended capture is replaced from the desktop, the system pointer is adopted where it stands,
// Focus is announced only by its holder, and a lease from another Group does not act.

#include "input_source_fixture.hpp"
#include "quillmere/node/testing/input_source_access.hpp"

namespace quillmere::node {
namespace {

using testing::InputSourceTest;
using namespace std::chrono_literals;

TEST_F(InputSourceTest, StopEndsFocusShowsTheCursorAndLetsTheCaptureGo) {
  hold_lease("a", "a-1", 300, 200);
  start();
  ASSERT_TRUE(input_->has_focus());
  ASSERT_TRUE(stop_tx_.try_send(std::monostate{}));
  base::clock::run_ready(io_);
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
  EXPECT_FALSE(input_->has_focus());
  EXPECT_FALSE(desktop_.suppressed());
}

// A capture that only knows where the system pointer is.
class PointedCapture final : public platform::CaptureSession {
 public:
  std::optional<domain::Point> at;
  asio::awaitable<bool> grab() override { co_return true; }
  asio::awaitable<bool> release(std::optional<platform::ReleasePlace>) override { co_return true; }
  asio::awaitable<bool> suppress(bool) override { co_return true; }
  asio::awaitable<bool> own_displays(platform::OwnDisplaysMode) override { co_return true; }
  platform::CaptureState state() const override { return {}; }
  bool recovers() const override { return false; }
  asio::awaitable<std::optional<platform::CapturedInput>> next_event() override {
    co_return std::nullopt;
  }
  std::optional<domain::Point> cursor_position() const override { return at; }
};

// A capture whose events never end and whose state the test sets, as a session helper's capture
// that starts once the helper attaches.
class LateCapture final : public platform::CaptureSession {
 public:
  platform::CaptureState now{platform::Accessibility::NotRequired, "waiting for the desktop"};
  asio::awaitable<bool> grab() override { co_return true; }
  asio::awaitable<bool> release(std::optional<platform::ReleasePlace>) override { co_return true; }
  asio::awaitable<bool> suppress(bool) override { co_return true; }
  asio::awaitable<bool> own_displays(platform::OwnDisplaysMode) override { co_return true; }
  platform::CaptureState state() const override { return now; }
  bool recovers() const override { return false; }
  bool starts_later() const override { return later; }
  bool later = true;
  asio::awaitable<std::optional<platform::CapturedInput>> next_event() override {
    auto never = base::async::wait(base::async::Wakeup::create());
    co_await std::move(never);
    co_return std::nullopt;
  }
  std::optional<domain::Point> cursor_position() const override { return std::nullopt; }
};

TEST_F(InputSourceTest, ACaptureThatStartsAfterTheNodeIsPublishedAndAnnouncedWithin100ms) {
  auto capture = std::make_shared<LateCapture>();
  start_with_capture(capture);
  base::clock::advance(io_, 1s);
  EXPECT_FALSE(state_->capture_running());
  (void)links_->take();
  capture->now = platform::CaptureState{platform::Accessibility::NotRequired, std::nullopt};
  base::clock::advance(io_, 150ms);
  EXPECT_TRUE(state_->capture_running());
  bool announced = false;
  for (auto& m : links_->take())
    if (const auto* ready = m.message.get_if<protocol::messages::InputReady>())
      announced = ready->ready;
  EXPECT_TRUE(announced);
  // Once it runs, an idle Node wakes for nothing again.
  const std::uint64_t passes = state_->passes();
  base::clock::advance(io_, 10s);
  EXPECT_EQ(state_->passes(), passes);
}

TEST_F(InputSourceTest, ACaptureThatCannotStartOnItsOwnIsNotLookedAtWhileTheNodeIdles) {
  // As the in-memory desktop's capture, which never runs: nothing can change, so no tick.
  auto capture = std::make_shared<LateCapture>();
  capture->later = false;
  start_with_capture(capture);
  base::clock::advance(io_, 1s);
  EXPECT_FALSE(state_->capture_running());
  const std::uint64_t passes = state_->passes();
  base::clock::advance(io_, 10s);
  EXPECT_EQ(state_->passes(), passes);
}

TEST_F(InputSourceTest, AnEndedCaptureThatDoesNotRecoverIsReplacedFromTheDesktop) {
  // The desktop belongs to the fixture.
  auto ended = std::make_shared<PointedCapture>();  // its events end at once
  parts_of(*state_).capture().attach(
      ended, std::shared_ptr<platform::Desktop>(std::shared_ptr<void>(), &desktop_));
  start();
  ASSERT_TRUE(state_->capture().session());
  EXPECT_NE(state_->capture().session(), ended);
  EXPECT_FALSE(result_);  // the loop goes on with the new capture
}

TEST_F(InputSourceTest, TheSystemPointerIsAdoptedOnTheFirstOwnDisplayHoldingIt) {
  auto with_display = [](std::string id, std::string node, double x, domain::DesktopRect bounds) {
    domain::Screen s = domain::Screen::new_assumed(node, x, 0);
    s.id = std::move(id);
    s.width = 500;
    s.height = 300;
    s.system = domain::SystemDisplay{bounds, {}, false};
    return s;
  };
  domain::Topology displays = state_->topology();
  displays.screens = {with_display("b-1", "b", 0, {0, 0, 1920, 1080}),
                      with_display("a-1", "a", 500, {0, 0, 1920, 1080}),
                      with_display("a-2", "a", 1000, {1920, 0, 1920, 1080})};
  (void)state_->replace_topology(std::move(displays));
  auto capture = std::make_shared<PointedCapture>();
  parts_of(*state_).capture().attach(capture, nullptr);
  struct Case {
    std::string name;
    std::optional<domain::Point> at;
    std::string screen;  // where the Hop state points afterwards
    domain::Point position;
  };
  const std::vector<Case> cases = {
      {"unknown position", std::nullopt, "a-1", {750, 150}},
      {"on the first own display", domain::Point{960, 540}, "a-1", {750, 150}},
      {"left edge of the second display", domain::Point{1920, 0}, "a-2", {1000, 0}},
      {"right of every display", domain::Point{3840, 10}, "a-2", {1000, 0}},
  };
  parts_of(*state_).hop().set_focus(*state_->topology().screen("a-1"), 750, 150);
  for (const Case& c : cases) {
    capture->at = c.at;
    state_->adopt_system_pointer();
    EXPECT_EQ(state_->hop().focused_screen, c.screen) << c.name;
    EXPECT_EQ(state_->hop().position, c.position) << c.name;
  }
}

TEST_F(InputSourceTest, FocusIsAnnouncedOnlyWhenItMovedAndOnlyByTheHolder) {
  hold_lease("b", "b-1", 700, 200);
  auto focus_messages = [&] {
    std::size_t n = 0;
    for (auto& m : links_->take()) n += m.message.get_if<protocol::messages::Focus>() != nullptr;
    return n;
  };
  state_->sync_focus();
  EXPECT_EQ(focus_messages(), 0u);
  parts_of(*state_).hop().position.x += 0.001;
  state_->sync_focus();
  EXPECT_EQ(focus_messages(), 1u);
  EXPECT_EQ(state_->lease().current->x, state_->hop().position.x);
  state_->sync_focus();
  EXPECT_EQ(focus_messages(), 0u);
  // A Node that does not hold the lease announces nothing.
  parts_of(*state_).lease_holding().stop_holding();
  parts_of(*state_).hop().position.x += 1;
  state_->sync_focus();
  EXPECT_EQ(focus_messages(), 0u);
}

TEST_F(InputSourceTest, WithoutACaptureRemoteFocusStaysWhereItIs) {
  // No capture means no captured events, not an ended stream that sends Focus home.
  parts_of(*state_).capture().attach(nullptr, nullptr);
  hold_lease("b", "b-1", 700, 200);
  start();
  move_pointer(1.0);
  base::clock::advance(io_, 20ms);
  EXPECT_EQ(state_->hop().focused_screen, "b-1");
  EXPECT_EQ(pointers_sent().size(), 1u);
}

// A Node joining another Group takes up that Group's replica before the join event reaches the
// loop; the lease of the Group it left must not act there meanwhile: announced to the new member
// it would beat that Group's running holder on a greater id.
TEST_F(InputSourceTest, ALeaseOfTheGroupLeftOrJoinedFromDoesNotActInTheNewOne) {
  hold_lease("a", "a-1", 300, 200);
  start();
  // Left alone in a Mesh of its own, the Node claims a lease there.
  ASSERT_TRUE(replica_->become_own_mesh());
  base::clock::advance(io_, 10ms);
  ASSERT_TRUE(state_->lease().current);
  EXPECT_EQ(state_->lease().current->input_source, "a");
  EXPECT_TRUE(state_->holding());
  links_->link("c");
  links_->take();
  mesh::Fingerprint host;
  host.fill(7);
  ASSERT_TRUE(replica_->join_mesh_of_member("c", host, *base::SocketAddr::parse("10.0.0.3:9240")));
  base::clock::advance(io_, 10ms);
  for (auto& sent : links_->take())
    if (const auto* f = sent.message.get_if<protocol::messages::Focus>())
      ADD_FAILURE() << "announced a lease of the old Group to " << sent.to << ": "
                    << f->focus.input_source << " epoch " << f->focus.epoch;
  EXPECT_FALSE(state_->lease().current);
  EXPECT_FALSE(state_->holding());
}

}  // namespace
}  // namespace quillmere::node
