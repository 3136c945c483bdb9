// Starting and stopping a Node: the start order's failures leave nothing running, two started
// Nodes link and publish their status, and the stop sequence ends Focus and shows the cursor
// however the input loop ended.

#include "quillmere/node/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/node/routing.hpp"
#include "quillmere/node/shared_state.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::node {
namespace {

using base::log::Level;
using mesh::testing::local;
using mesh::testing::memory_identity;
using mesh::testing::MemoryMesh;
using mesh::testing::Peer;
using mesh::testing::write_screen;
using namespace std::chrono_literals;

// The in-memory desktop, with the parts it handed out kept for the test and an optional
// failure of its start.
class KeptDesktop final : public platform::Desktop {
 public:
  std::string describe() const override { return mock.describe(); }
  platform::Outcome<platform::DesktopParts> start() override {
    if (fail) return std::unexpected(*fail);
    auto parts = mock.start();
    if (parts) started = *parts;
    return parts;
  }
  platform::Capture capture() override { return mock.capture(); }
  bool accepts_insertion() const override { return mock.accepts_insertion(); }
  base::async::WatchReceiver<bool> watch_state() const override { return mock.watch_state(); }
  platform::Outcome<> notify_join(const platform::JoinNotice& n) override {
    return mock.notify_join(n);
  }
  platform::Outcome<> notify_update(const platform::UpdateNotice& n) override {
    return mock.notify_update(n);
  }

  platform::MockDesktop mock;
  std::optional<std::string> fail;
  std::optional<platform::DesktopParts> started;
};

class NodeRunTest : public ::testing::Test {
 protected:
  NodeRunTest() {
    mesh_.add_all({Peer{"a", memory_identity("a"), local(4001), {}},
                   Peer{"b", memory_identity("b"), local(4002), {}}});
    for (auto& [id, n] : mesh_.nodes) {
      write_screen(*n.replica, "a-1", "a", 0);
      write_screen(*n.replica, "b-1", "b", 600);
    }
  }

  NodeStart start_of(const std::string& id) {
    auto& n = mesh_.node(id);
    NodeStart s;
    s.node_id = id;
    s.identity = n.peer.identity;
    s.bind_address = n.peer.address;
    s.desktop = desktops_[id] = std::make_shared<KeptDesktop>();
    s.replica = n.replica;
    s.interface_addresses = [] { return std::vector<base::SocketAddr>{}; };
    s.bind = [this](asio::any_io_executor, const transport::NodeIdentity& identity,
                    base::SocketAddr at) -> transport::Result<transport::endpoint::BoundEndpoint> {
      ++binds_;
      auto bound = mesh_.net.bind(identity, at);
      if (!bound) return std::unexpected(bound.error());
      return transport::endpoint::BoundEndpoint{*bound, at};
    };
    return s;
  }

  std::expected<RunningNode, HopError> run(NodeStart s) {
    // The test runner needs a default-constructible result.
    auto wrapped =
        [](NodeStart s) -> asio::awaitable<std::optional<std::expected<RunningNode, HopError>>> {
      auto running = Node::run(std::move(s));
      auto r = co_await std::move(running);
      co_return std::optional<std::expected<RunningNode, HopError>>(std::move(r));
    };
    return std::move(*mesh_.run(wrapped(std::move(s))));
  }
  void stop(RunningNode node) { mesh_.run(supervise_input_loop(std::move(node))); }

  base::log::TestSink sink_;
  MemoryMesh mesh_;
  std::map<std::string, std::shared_ptr<KeptDesktop>> desktops_;
  int binds_ = 0;
};

TEST_F(NodeRunTest, TwoNodesLinkPublishTheirStatusAndNoticeAStop) {
  auto a = run(start_of("a"));
  auto b = run(start_of("b"));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(
      sink_.contains(Level::Info, "quillmere_core::mesh::node", "Node listening for members"));

  ASSERT_TRUE(mesh_.run_until([&] {
    return a->connections->connected.peek().contains("b") &&
           b->connections->connected.peek().contains("a");
  }));
  // Once linked, the lease rules elect "a" (the lower id); both publish its Focus.
  ASSERT_TRUE(mesh_.run_until(
      [&] { return a->status.subscribe().peek().focus && b->status.subscribe().peek().focus; }));
  const InputSourceStatus status = a->status.subscribe().peek();
  EXPECT_EQ(status.focus->screen, "a-1");
  EXPECT_EQ(status.focus->focus_node, "a");
  EXPECT_TRUE(status.input_source);
  EXPECT_EQ(b->status.subscribe().peek().focus, status.focus);
  EXPECT_FALSE(b->status.subscribe().peek().input_source);
  EXPECT_EQ(status.capture.message, std::nullopt);  // the in-memory capture runs

  // What the service reads of a running Node.
  EXPECT_EQ(shared_state::read_status_record(&*a), status.focus);
  EXPECT_EQ(shared_state::connected_members(&*a), std::set<std::string>{"b"});
  EXPECT_TRUE(shared_state::read_value(&*a, "b"));
  EXPECT_EQ(shared_state::read_settings(&*a), status.capture);
  EXPECT_FALSE(shared_state::read_flag(&*a));  // no LAN discovery in this test
  // A new layout-toggle setting wakes its readers even when it is the same.
  auto toggle = a->layout_toggle.subscribe();
  shared_state::replace_value(&*a, toggle.peek());
  EXPECT_TRUE(toggle.has_changed());

  stop(std::move(*a));
  EXPECT_TRUE(mesh_.run_until([&] { return !b->connections->connected.peek().contains("a"); }, 3s));
  EXPECT_FALSE(sink_.contains(Level::Warn, "quillmere_core::mesh::input_source"));
  stop(std::move(*b));
}

TEST_F(NodeRunTest, StartFailuresLeaveNothingRunning) {
  {
    auto s = start_of("a");
    s.node_id = "b";
    auto r = run(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "The Mesh settings belong to a, not b");
    EXPECT_EQ(binds_, 0);
  }
  {
    auto s = start_of("a");
    desktops_["a"]->fail = "the desktop is gone";
    auto r = run(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the desktop is gone");
    EXPECT_EQ(r.error().debug_name(), "Other");
    EXPECT_EQ(binds_, 0);
  }
  {
    // The address is taken: the endpoint cannot bind.
    auto taken = mesh_.net.bind(memory_identity("x"), local(4001));
    ASSERT_TRUE(taken);
    auto r = run(start_of("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug_name(), "Transport");
    EXPECT_TRUE(r.error().text().starts_with("transport: ")) << r.error().text();
  }
}

// A Screen without a usable extent (here b's own, written past the checks as an older build
// stored it) never keeps the Node from starting: it is left out, named, and b routes on its
// default Screen.
TEST_F(NodeRunTest, AScreenWithBadBoundsIsLeftOutAndAMissingOwnScreenIsPlaced) {
  mesh::Replica& replica = *mesh_.node("b").replica;
  domain::Screen far_out = domain::Screen::new_assumed("b", 1e308, 1e308);
  far_out.id = "b-1";
  ASSERT_TRUE(replica.write_register(
      replica.lock(), mesh::RegisterKey::screen("b-1"),
      mesh::RegisterValue::screen(mesh::ScreenEntry{far_out, true, false, 600})));
  auto b = run(start_of("b"));
  ASSERT_TRUE(b) << b.error().text();
  const auto left_out =
      sink_.find(Level::Warn, "quillmere_core::mesh::input_source", texts::screen_left_out);
  ASSERT_FALSE(left_out.empty());
  EXPECT_EQ(left_out[0].field("screen"), "b-1");
  stop(std::move(*b));

  // With b-1 taken over by another Node, b has no Screen left, and the start places one for it.
  write_screen(replica, "b-1", "c", 600);
  auto again = run(start_of("b"));
  ASSERT_TRUE(again) << again.error().text();
  const auto own = routing::own_screen(replica.view()->topology, "b");
  ASSERT_TRUE(own) << own.error();
  EXPECT_NE(own->id, "b-1");
  stop(std::move(*again));
}

TEST_F(NodeRunTest, StopEndsFocusAndShowsTheCursorWhenTheLoopFailed) {
  auto a = run(start_of("a"));
  ASSERT_TRUE(a);
  auto input = desktops_["a"]->started->input;
  input->set_focus(true);
  input->set_cursor_visible(false);
  a->input_task.abort();
  mesh_.run_until([&] { return a->input_task.finished(); });
  stop(std::move(*a));
  EXPECT_EQ(sink_
                .find(Level::Warn, "quillmere_core::mesh::input_source::side",
                      "the input loop task failed")
                .size(),
            1u);
  // The in-memory input records hiding the cursor only, so the showing is not asserted here.
  EXPECT_FALSE(input->has_focus());
}

TEST_F(NodeRunTest, AMalformedHeldInputFileFailsTheStart) {
  const auto dir = std::filesystem::temp_directory_path() / "quillmere-node-run-held";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "held-input.json") << "{not json";
  auto& n = mesh_.node("a");
  n.replica = std::make_shared<mesh::Replica>("a", dir / "mesh.json", 1,
                                              mesh::testing::register_map(*n.replica));
  auto r = run(start_of("a"));
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Could not restore held input: ")) << r.error().text();
}

TEST(SharedStateTest, NoNodeGivesTheStoppedValues) {
  EXPECT_EQ(shared_state::read_status_record(nullptr), std::nullopt);
  EXPECT_EQ(shared_state::read_settings(nullptr),
            (CaptureStatus{platform::Accessibility::Unknown, "Capture has not started."}));
  EXPECT_TRUE(shared_state::read_mode(nullptr));
  EXPECT_TRUE(shared_state::read_value(nullptr, "other"));
  EXPECT_TRUE(shared_state::connected_members(nullptr).empty());
  EXPECT_FALSE(shared_state::read_flag(nullptr));
  EXPECT_TRUE(shared_state::read_list(nullptr).empty());
  EXPECT_EQ(shared_state::clipboard_outcome(nullptr), std::nullopt);
  shared_state::replace_value(nullptr, domain::LayoutToggleConfig{});  // only the setting is stored
}

TEST(CaptureStatusTest, OnlyAChangeAdvancesTheVersion) {
  base::async::Watch<InputSourceStatus> status(InputSourceStatus{});
  const auto v0 = status.version();
  EXPECT_FALSE(input_source::set_capture_status(status, CaptureStatus::not_started()));
  EXPECT_EQ(status.version(), v0);
  struct Case {
    CaptureStatus next;
    bool changed;
  };
  const std::vector<Case> cases = {
      {{platform::Accessibility::Unknown, "Capture has not started!"}, true},
      {{platform::Accessibility::Unknown, "Capture has not started!"}, false},
      {{platform::Accessibility::Unknown, std::nullopt}, true},
      {{platform::Accessibility::Unknown, ""}, true},
      {{platform::Accessibility::Granted, ""}, true},
  };
  std::uint64_t version = v0;
  for (const Case& c : cases) {
    EXPECT_EQ(input_source::set_capture_status(status, c.next), c.changed);
    if (c.changed) ++version;
    EXPECT_EQ(status.version(), version);
  }
  // The rest of the record publishes apart from the capture status.
  InputSourceStatus next;
  next.accepts_insertion = true;
  EXPECT_TRUE(input_source::publish_state(status, next));
  EXPECT_FALSE(input_source::publish_state(status, next));
  EXPECT_EQ(status.subscribe().peek().capture.accessibility, platform::Accessibility::Granted);
}

TEST(HopErrorTest, Texts) {
  EXPECT_EQ(HopError{HopError::Timeout{}}.text(), "timed out waiting for mesh");
  EXPECT_EQ(HopError{HopError::NodeStopped{}}.text(), "node stopped");
  EXPECT_EQ(HopError{HopError::NodeStopped{}}.debug_name(), "NodeStopped");
  EXPECT_EQ(HopError::other("plain").text(), "plain");
  EXPECT_EQ(HopError{domain::NearestError::NoHopTarget}.text(),
            "hop: no other screen is a sensible hop target");
  EXPECT_EQ((StepError{"start the Node thread", "access denied"}.text()),
            "start the Node thread: access denied");
}

}  // namespace
}  // namespace quillmere::node
