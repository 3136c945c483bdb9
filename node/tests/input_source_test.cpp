// The input-source loop in virtual time: pointer motion to a remote Focus Node is coalesced to
// one Pointer per 8 ms with the newest position, nothing is sent while the pointer stands still,
// an idle Node wakes for nothing, the hand-over deadline gives the lease to its requester, and a
// focused Screen that leaves the Topology gives Focus back to this Node.

#include "quillmere/node/input_source.hpp"

#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/node/testing/recording_links.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::node {
namespace {

using base::log::Level;
using mesh::testing::memory_identity;
using mesh::testing::Peer;
using testing::RecordingLinks;
using namespace std::chrono_literals;

void write_screen(mesh::Replica& replica, const std::string& id, const std::string& node, double x,
                  bool active) {
  domain::Screen s = domain::Screen::new_assumed(node, x, 0);
  s.id = id;
  s.width = 600;
  s.height = 400;
  auto written =
      replica.write_register(replica.lock(), mesh::RegisterKey::screen(id),
                             mesh::RegisterValue::screen(mesh::ScreenEntry{s, active, false, x}));
  ASSERT_TRUE(written) << written.error().text();
}

// Node "a" with a link to "b": the loop runs on the test's io_context and every message it sends
// is recorded.
class InputSourceTest : public ::testing::Test {
 protected:
  InputSourceTest() {
    replica_ = std::make_shared<mesh::Replica>(
        "a", std::nullopt, 1,
        mesh::testing::members_map({Peer{"a", memory_identity("a"), mesh::testing::local(1), {}},
                                    Peer{"b", memory_identity("b"), mesh::testing::local(2), {}}}));
    write_screen(*replica_, "a-1", "a", 0, true);
    write_screen(*replica_, "b-1", "b", 600, true);
    auto parts = desktop_.start();
    input_ = parts->input;
    links_ = std::make_shared<RecordingLinks>(std::set<std::string, std::less<>>{"b"});
    auto focus = FocusNode::create("a", input_, std::nullopt);
    const domain::Topology topology = replica_->view()->topology;
    state_ = std::make_shared<InputSource>(
        "a", topology, *topology.screen("a-1"), std::move(*focus), Sender{"a", links_, {}},
        replica_, base::async::Watch<protocol::registers::ClipboardPolicy>({}), status_);
    input_source::set_capture_status(status_, CaptureStatus{platform::Accessibility::Granted, {}});
    base::async::spawn(io_, "capture", [this]() -> asio::awaitable<void> {
      auto capturing = desktop_.capture();
      platform::StartedCapture started = co_await std::move(capturing);
      state_->capture().attach(
          std::shared_ptr<platform::CaptureSession>(std::move(started.session)), nullptr);
    });
    base::clock::run_ready(io_);
  }
  ~InputSourceTest() override {
    if (task_.valid()) {
      (void)stop_tx_.try_send(std::monostate{});
      base::clock::run_ready(io_);
    }
  }

  // This Node holds the lease with Focus on `screen` of `focus_node`.
  void hold_lease(const std::string& focus_node, const std::string& screen, double x, double y) {
    state_->lease().set_current(Focus{1, "a", focus_node, screen, x, y}, true);
    state_->begin_holding();
    ASSERT_TRUE(state_->holding());
  }

  void start() {
    auto [stop_tx, stop_rx] = base::async::bounded_channel<std::monostate>(1);
    auto [preview_tx, preview_rx] = base::async::channel<PreviewItem>();
    auto [event_tx, event_rx] = base::async::channel<mesh::MeshEvent>();
    auto [local_tx, local_rx] = base::async::bounded_channel<LocalInput>(128);
    stop_tx_ = std::move(stop_tx);
    previews_ = std::move(preview_tx);
    events_ = std::move(event_tx);
    local_ = std::move(local_tx);
    LoopInputs inputs{std::move(stop_rx),    std::move(preview_rx), std::move(event_rx),
                      replica_->subscribe(), std::move(local_rx),   desktop_.watch_state()};
    task_ = base::async::spawn(
        io_, "test", [this, inputs = std::move(inputs)]() mutable -> asio::awaitable<void> {
          auto running = input_source::run(state_, std::move(inputs));
          auto ended = co_await std::move(running);
          result_ = std::move(ended);
        });
    base::clock::run_ready(io_);
    links_->take();
  }

  // On a 600-pixel display, one pixel of motion is one millimetre of b-1.
  void move_pointer(double dx) {
    platform::captured::Motion motion{domain::Point{0, 0}, domain::Point{dx, 0},
                                      domain::DesktopRect{0, 0, 600, 400}};
    ASSERT_TRUE(local_.try_send(LocalInput{motion, base::clock::Clock::now()}));
  }

  std::vector<protocol::messages::Pointer> pointers_sent() {
    std::vector<protocol::messages::Pointer> out;
    for (auto& sent : links_->take())
      if (const auto* p = sent.message.get_if<protocol::messages::Pointer>()) {
        EXPECT_EQ(sent.to, "b");
        out.push_back(*p);
      }
    return out;
  }

  base::log::TestSink sink_;
  base::clock::VirtualTime virtual_time_;
  asio::io_context io_;
  platform::MockDesktop desktop_;
  std::shared_ptr<platform::InputBackend> input_;
  std::shared_ptr<mesh::Replica> replica_;
  std::shared_ptr<RecordingLinks> links_;
  base::async::Watch<InputSourceStatus> status_{InputSourceStatus{}};
  std::shared_ptr<InputSource> state_;
  base::async::BoundedSender<std::monostate> stop_tx_{
      base::async::bounded_channel<std::monostate>(1).first};
  base::async::Sender<PreviewItem> previews_{base::async::channel<PreviewItem>().first};
  base::async::Sender<mesh::MeshEvent> events_{base::async::channel<mesh::MeshEvent>().first};
  base::async::BoundedSender<LocalInput> local_{base::async::bounded_channel<LocalInput>(1).first};
  base::async::Task task_;
  std::optional<std::expected<void, HopError>> result_;
};

TEST_F(InputSourceTest, PointerAt1000HzIsCoalescedTo8msWithTheNewestPosition) {
  hold_lease("b", "b-1", 700, 200);
  start();
  const base::clock::TimePoint begin = base::clock::Clock::now();
  std::vector<std::pair<base::clock::TimePoint, protocol::messages::Pointer>> sent;
  for (int ms = 0; ms < 200; ++ms) {
    move_pointer(1.0);
    base::clock::advance(io_, 1ms);
    for (auto& p : pointers_sent()) sent.emplace_back(base::clock::Clock::now(), p);
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_LE(sent.size(), 200u / 8 + 1);
  EXPECT_GE(sent.size(), 200u / 8 - 1);
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_GE(sent[i].first - sent[i - 1].first, 8ms) << "message " << i;
  for (auto& [at, p] : sent) {
    EXPECT_EQ(p.screen, "b-1");
    // Every message carries the position of the newest motion before it left.
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_DOUBLE_EQ(p.x, 700.0 + Ms(at - begin).count());
  }
  // The last position reaches the Focus Node, and nothing follows while the pointer stands still.
  base::clock::advance(io_, 8ms);
  auto last = pointers_sent();
  const double final_x = last.empty() ? sent.back().second.x : last.back().x;
  EXPECT_DOUBLE_EQ(final_x, 900.0);
  base::clock::advance(io_, 500ms);
  EXPECT_TRUE(pointers_sent().empty());
  // A motion that leaves the pointer where it is (against the Screen's right border) sends
  // nothing either.
  state_->hop().position.x = 1200;
  move_pointer(5.0);
  base::clock::advance(io_, 50ms);
  EXPECT_TRUE(pointers_sent().empty());
}

TEST_F(InputSourceTest, AnIdleNodeWakesForNothing) {
  hold_lease("a", "a-1", 300, 200);
  start();
  base::clock::advance(io_, 1s);
  const std::uint64_t passes = state_->passes();
  base::clock::advance(io_, 60s);
  EXPECT_EQ(state_->passes(), passes);
  EXPECT_TRUE(links_->take().empty());
  // Held input that could not be released arms the 100 ms retry until it is gone.
  state_->placement().node().remote_input.held.insert(HeldInput::key(30));
  input_->fail_key_insertions(1);
  state_->placement().node().remote_input.release_pending = true;
  (void)local_.try_send(
      LocalInput{platform::captured::Key{0, false, 0}, base::clock::Clock::now()});
  base::clock::advance(io_, 1s);
  EXPECT_FALSE(state_->placement().node().remote_input.release_pending);
  const std::uint64_t after_retry = state_->passes();
  base::clock::advance(io_, 10s);
  EXPECT_EQ(state_->passes(), after_retry);
}

TEST_F(InputSourceTest, TheHandoverDeadlineGivesTheLeaseToItsRequester300msAfterTheLastInput) {
  hold_lease("a", "a-1", 300, 200);
  start();
  // b's capture runs and it asks for the lease.
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::InputReady{true}}}));
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::LeaseRequest{1}}}));
  base::clock::advance(io_, 200ms);
  // Local input pushes the deadline on.
  move_pointer(1.0);
  base::clock::advance(io_, 250ms);
  for (auto& m : links_->take())
    EXPECT_FALSE(m.message.get_if<protocol::messages::LeaseHandover>());
  base::clock::advance(io_, 100ms);
  std::vector<Focus> offers;
  for (auto& m : links_->take())
    if (const auto* offer = m.message.get_if<protocol::messages::LeaseHandover>())
      offers.push_back(offer->focus);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].input_source, "b");
  EXPECT_EQ(offers[0].epoch, 2u);
  EXPECT_FALSE(state_->holding());
  EXPECT_TRUE(desktop_.suppressed());
}

TEST_F(InputSourceTest, AHopDuringTheHandOverIsQueuedNewestOnlyAndDrivenOnceItCompletes) {
  state_->lease().set_current(Focus{1, "b", "b", "b-1", 700, 200}, true);
  start();
  auto from_b = [&](PeerMessage m) {
    ASSERT_TRUE(events_.send(mesh::MeshEvent{mesh::mesh_event::Message{"b", std::move(m)}}));
    base::clock::run_ready(io_);
  };
  // b hands the lease over: this Node acknowledges and waits for the commit.
  from_b(protocol::messages::LeaseHandover{Focus{2, "a", "b", "b-1", 700, 200}});
  bool acknowledged = false;
  for (auto& m : links_->take())
    if (const auto* ack = m.message.get_if<protocol::messages::LeaseAck>())
      acknowledged = ack->epoch == 2;
  EXPECT_TRUE(acknowledged);
  ASSERT_FALSE(state_->holding());
  // Two pointer positions arrive meanwhile; only the newer one (past b-1's left edge) stays.
  ASSERT_TRUE(local_.try_send(LocalInput{PointerPosition{{650, 200}}, base::clock::Clock::now()}));
  ASSERT_TRUE(local_.try_send(LocalInput{PointerPosition{{590, 200}}, base::clock::Clock::now()}));
  base::clock::advance(io_, 5ms);
  EXPECT_EQ(state_->queued_hop(), (domain::Point{590, 200}));
  EXPECT_EQ(state_->hop().focused_node, "a");
  // The commit completes the hand-over and the queued Hop is driven: Focus comes onto a-1.
  from_b(protocol::messages::LeaseCommit{2});
  EXPECT_TRUE(state_->holding());
  EXPECT_FALSE(state_->queued_hop());
  EXPECT_EQ(state_->hop().focused_screen, "a-1");
  EXPECT_TRUE(input_->has_focus());
  std::optional<Focus> announced;
  for (auto& m : links_->take())
    if (const auto* f = m.message.get_if<protocol::messages::Focus>()) announced = f->focus;
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->epoch, 2u);
  EXPECT_EQ(announced->focus_node, "a");
  EXPECT_EQ(announced->screen, "a-1");
}

TEST_F(InputSourceTest, AFocusedScreenThatLeavesTheTopologyReturnsFocusHome) {
  hold_lease("b", "b-1", 700, 200);
  start();
  write_screen(*replica_, "b-1", "b", 600, false);
  base::clock::advance(io_, 10ms);
  EXPECT_TRUE(sink_.contains(Level::Warn, "quillmere_core::mesh::input_source",
                             std::string(texts::focus_screen_lost)));
  EXPECT_EQ(state_->hop().focused_screen, "a-1");
  EXPECT_TRUE(input_->has_focus());
  // The members learn the new Focus, and the loop goes on.
  bool announced = false;
  for (auto& m : links_->take())
    if (const auto* f = m.message.get_if<protocol::messages::Focus>())
      announced = f->focus.screen == "a-1" && f->focus.focus_node == "a";
  EXPECT_TRUE(announced);
  EXPECT_FALSE(task_.finished());
  const InputSourceStatus status = status_.subscribe().peek();
  ASSERT_TRUE(status.focus);
  EXPECT_EQ(status.focus->screen, "a-1");
}

// A changed view with a Screen that cannot be routed to (here one whose width rounds away far
// out on the canvas) is still taken up: that Screen is left out, named, and the rest stays.
TEST_F(InputSourceTest, AScreenWithBadBoundsIsLeftOutOfAChangedTopology) {
  hold_lease("a", "a-1", 300, 200);
  start();
  domain::Screen bad = domain::Screen::new_assumed("b", 1e308, 0);
  bad.id = "b-1";
  ASSERT_TRUE(replica_->write_register(
      replica_->lock(), mesh::RegisterKey::screen("b-1"),
      mesh::RegisterValue::screen(mesh::ScreenEntry{bad, true, false, 600})));
  const std::uint64_t changes = state_->topology_changes();
  base::clock::advance(io_, 10ms);
  EXPECT_FALSE(
      sink_.contains(Level::Warn, "quillmere_core::mesh::input_source", "could not route input"));
  const auto left_out = sink_.find(Level::Warn, "quillmere_core::mesh::input_source",
                                   "left out a Screen with invalid bounds");
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].field("screen"), "b-1");
  EXPECT_EQ(state_->topology_changes(), changes + 1);
  EXPECT_EQ(state_->topology().screen("b-1"), nullptr);
  EXPECT_NE(state_->topology().screen("a-1"), nullptr);
}

TEST_F(InputSourceTest, MessagesFromAMemberThatIsNotTheHolderChangeNothing) {
  hold_lease("a", "a-1", 300, 200);
  start();
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::KeyInput{30, true}}}));
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::CanInsert{false}}}));
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::CanInsert{false}}}));
  base::clock::advance(io_, 10ms);
  EXPECT_TRUE(input_->inserted_keys().empty());
  const auto status = status_.subscribe().peek();
  EXPECT_EQ(status.cannot_insert, std::vector<std::string>{"b"});
}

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

TEST_F(InputSourceTest, AnEndedCaptureThatDoesNotRecoverIsReplacedFromTheDesktop) {
  // The desktop belongs to the fixture.
  auto ended = std::make_shared<PointedCapture>();  // its events end at once
  state_->capture().attach(ended,
                           std::shared_ptr<platform::Desktop>(std::shared_ptr<void>(), &desktop_));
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
  state_->capture().attach(capture, nullptr);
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
  state_->hop().set_focus(*state_->topology().screen("a-1"), 750, 150);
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
  state_->hop().position.x += 0.001;
  state_->sync_focus();
  EXPECT_EQ(focus_messages(), 1u);
  EXPECT_EQ(state_->lease().current->x, state_->hop().position.x);
  state_->sync_focus();
  EXPECT_EQ(focus_messages(), 0u);
  // A Node that does not hold the lease announces nothing.
  state_->lease_holding().stop_holding();
  state_->hop().position.x += 1;
  state_->sync_focus();
  EXPECT_EQ(focus_messages(), 0u);
}

TEST_F(InputSourceTest, WithoutACaptureRemoteFocusStaysWhereItIs) {
  // No capture means no captured events, not an ended stream that sends Focus home.
  state_->capture().attach(nullptr, nullptr);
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
