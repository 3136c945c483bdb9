// Arrangement edits: the four canvas edits on an in-memory replica (what they change, the texts
// of their refusals, and that a refusal or an edit without a change writes nothing), and the
// five requests over a service state, with the running Node asked in virtual time.

#include "quillmere/service/arrangement_edits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/ipc/codec.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service {
namespace {

using namespace std::chrono_literals;
using mesh::testing::local;
using mesh::testing::memory_identity;
using mesh::testing::MemoryMesh;
using mesh::testing::Peer;
namespace edit = arrangement_edit;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

domain::Screen screen(std::string id, std::string node, double x, double y = 0) {
  domain::Screen s;
  s.id = std::move(id);
  s.node_id = std::move(node);
  s.x = x;
  s.y = y;
  s.width = 600;
  s.height = 400;
  return s;
}

domain::Screen with_display(domain::Screen s, double pixel_width, double pixel_height) {
  s.system = domain::SystemDisplay{domain::DesktopRect{0, 0, pixel_width, pixel_height}, {}, true};
  return s;
}

// Screen registers written straight into a replica, and what its view shows of them.
class Canvas {
 public:
  explicit Canvas(std::shared_ptr<mesh::Replica> replica) : replica_(std::move(replica)) {}

  void put(const domain::Screen& s, bool active, bool saved) {
    auto written =
        replica_->write_register(replica_->lock(), protocol::registers::RegisterKey::screen(s.id),
                                 protocol::registers::RegisterValue::screen(
                                     protocol::registers::ScreenEntry{s, active, saved, order_++}));
    ASSERT_TRUE(written) << written.error().text();
  }
  const domain::Screen& active(std::string_view id) const {
    view_ = replica_->view();
    const domain::Screen* s = view_->topology.screen(id);
    if (s == nullptr) throw std::runtime_error("no active Screen " + std::string(id));
    return *s;
  }
  const domain::Screen& saved(std::string_view id) const {
    view_ = replica_->view();
    for (const domain::Screen& s : view_->saved_screens)
      if (s.id == id) return s;
    throw std::runtime_error("no saved Screen " + std::string(id));
  }
  std::uint64_t counter() const { return replica_->lock().counter(); }

  mesh::Replica& replica() { return *replica_; }

 private:
  std::shared_ptr<mesh::Replica> replica_;
  mutable std::shared_ptr<const mesh::ReplicaView> view_;
  double order_ = 1;
};

class Edits : public ::testing::Test {
 protected:
  Edits() : canvas(std::make_shared<mesh::Replica>("desk", std::nullopt, 1, mesh::RegisterMap{})) {}

  // Runs the edit and checks that a refusal or "no change" left the replica as it was.
  edit::EditResult checked(const std::function<edit::EditResult(mesh::Replica&)>& run) {
    const std::uint64_t before = canvas.counter();
    const mesh::ReplicaView view = *canvas.replica().view();
    auto changes = canvas.replica().subscribe_changes();
    auto result = run(canvas.replica());
    if (!result || !*result) {
      EXPECT_EQ(canvas.counter(), before) << "a version was used";
      EXPECT_EQ(*canvas.replica().view(), view);
      EXPECT_FALSE(changes.try_recv()) << "a change was sent";
    } else {
      EXPECT_EQ(canvas.counter(), before + 1) << "one version for the whole edit";
    }
    return result;
  }
  // Screen ids on the canvas, each once.
  std::size_t replica_screens() {
    const auto view = canvas.replica().view();
    return configurator_topology(0, view->topology.screens, view->saved_screens).screens.size();
  }

  Canvas canvas;
};

TEST_F(Edits, SetTopologyTakesOnlyPositionsOfActiveScreens) {
  canvas.put(screen("desk-1", "desk", 0), true, true);
  canvas.put(screen("desk-2", "desk", 600), true, false);
  canvas.put(screen("desk-old", "desk", 2000, 50), false, true);
  canvas.put(screen("far-1", "far", 1200), true, false);

  // The same positions (an epsilon off counts as the same): nothing is written.
  domain::Topology same{99, {screen("desk-1", "desk", 2e-16), screen("desk-2", "desk", 600)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, same, "desk"); }), false);

  // desk-1 moves by (10, 20); its incoming size, a Screen of an unknown id and a Screen under
  // another Node id are not taken, and a non-finite position is skipped.
  domain::Screen moved = screen("desk-1", "desk", 10, 20);
  moved.width = 1;
  moved.height = 1;
  domain::Topology incoming{
      0,
      {moved, screen("new", "desk", 5), screen("desk-2", "far", 77), screen("far-1", "far", nan)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, incoming, "desk"); }), true);
  EXPECT_EQ(canvas.active("desk-1").x, 10);
  EXPECT_EQ(canvas.active("desk-1").y, 20);
  EXPECT_EQ(canvas.active("desk-1").width, 600);
  EXPECT_EQ(canvas.active("desk-2").x, 600);
  EXPECT_EQ(canvas.active("far-1").x, 1200);
  EXPECT_EQ(replica_screens(), 4u);
  // The remembered twin takes the same place; a remembered-only Screen of the Node moves by the
  // offset of the Node's first moved Screen.
  EXPECT_EQ(canvas.saved("desk-1").x, 10);
  EXPECT_EQ(canvas.saved("desk-1").y, 20);
  EXPECT_EQ(canvas.saved("desk-old").x, 2010);
  EXPECT_EQ(canvas.saved("desk-old").y, 70);

  // A position so far out that the Screen's width rounds away is refused, naming the Screen.
  domain::Topology far_out{0, {screen("desk-1", "desk", 1e308, 1e308)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, far_out, "desk"); }),
            std::unexpected(std::string("Invalid bounds for Screen desk-1")));
  EXPECT_EQ(canvas.active("desk-1").x, 10);
}

TEST_F(Edits, SetTopologyTakesOverTheScreenOfTheOneMissingNode) {
  canvas.put(screen("old-1", "old", 0), true, false);
  canvas.put(screen("far-1", "far", 600), true, false);
  domain::Topology incoming{0, {screen("desk-screen", "desk", 40, 5), screen("far-1", "far", 600)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, incoming, "desk"); }), true);
  const domain::Screen& taken = canvas.active("desk-screen");
  EXPECT_EQ(taken.node_id, "desk");
  EXPECT_EQ(taken.x, 40);
  EXPECT_EQ(taken.y, 5);
  EXPECT_EQ(replica_screens(), 2u);
}

// The Topology every subscriber is sent must fit in one pipe frame: a Screen id that would make
// it too large (it arrives in a request that does fit) is refused before anything is written.
TEST_F(Edits, SetTopologyRefusesATopologyTooLargeForThePipe) {
  canvas.put(screen("old-1", "old", 0), true, false);
  for (int i = 0; i < 20; ++i)
    canvas.put(with_display(screen("kept-" + std::to_string(i), "old", 0), 1920, 1080), false,
               true);
  const std::string long_id(ipc::codec::max_frame_len - 2000, 'i');
  domain::Topology incoming{0, {screen(long_id, "desk", 0)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, incoming, "desk"); }),
            std::unexpected(std::string("The Topology would be too large for the pipe")));

  // An id that leaves room is taken.
  domain::Topology fitting{0, {screen(std::string(1000, 'i'), "desk", 0)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, fitting, "desk"); }), true);
}

TEST_F(Edits, MoveNode) {
  canvas.put(screen("desk-1", "desk", 0), true, true);
  canvas.put(screen("desk-old", "desk", 1000), false, true);
  canvas.put(screen("far-1", "far", 600), true, false);
  canvas.put(screen("gone-1", "gone", 0), false, true);

  struct Case {
    std::string node;
    domain::Point delta;
    edit::EditResult expected;
  };
  const std::unexpected<std::string> not_on_canvas("The Node is no longer on the Layout canvas");
  const std::unexpected<std::string> invalid("Invalid Node placement");
  const Case cases[] = {
      {"desk", {0, 0}, false},
      {"desk", {nan, 0}, invalid},
      {"desk", {0, inf}, invalid},
      {"desk", {-inf, 0}, invalid},
      {"gone", {5, 5}, not_on_canvas},  // only remembered
      {"nobody", {5, 5}, not_on_canvas},
      {"desk", {-5, 7}, true},
      // Finite everywhere, but 1e308 + 600 is 1e308: the Screens would have no extent.
      {"desk", {1e308, 1e308}, invalid},
      {"desk", {0, 1e308}, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + " by " + std::to_string(c.delta.x) + "," + std::to_string(c.delta.y));
    EXPECT_EQ(checked([&](auto& r) { return edit::move_node(r, c.node, c.delta); }), c.expected);
  }
  EXPECT_EQ(canvas.active("desk-1").x, -5);
  EXPECT_EQ(canvas.active("desk-1").y, 7);
  EXPECT_EQ(canvas.saved("desk-1").x, -5);
  EXPECT_EQ(canvas.saved("desk-old").x, 995);
  EXPECT_EQ(canvas.saved("desk-old").y, 7);
  EXPECT_EQ(canvas.active("far-1").x, 600);
}

TEST_F(Edits, ResizeScreenByDiagonalToTheOrigin) {
  canvas.put(with_display(screen("wide", "desk", 0), 1920, 1080), true, true);
  canvas.put(screen("bare", "desk", 2000), true, false);
  canvas.put(with_display(screen("flat", "desk", 4000), 1920, 0), true, false);

  struct Case {
    std::string id;
    domain::SizeMm size;
    edit::EditResult expected;
    double width = 0, height = 0;  // the size it gets, on success
  };
  const Case cases[] = {
      {"wide", {4000, 3000}, true, 3320.70, 1867.90},  // clamped to 150 inches
      {"wide", {100, 50}, true, 110.69, 62.26},        // raised to 5 inches
      {"wide", {0, 0}, std::unexpected(std::string("Invalid Screen size"))},
      {"wide", {nan, 10}, std::unexpected(std::string("Invalid Screen size"))},
      {"flat", {400, 300}, std::unexpected(std::string("Invalid Screen size"))},
      {"bare",
       {400, 300},
       std::unexpected(std::string("The Screen has no display to take its proportions from"))},
      {"none", {400, 300}, std::unexpected(std::string("The Screen is no longer in the Topology"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " to " + std::to_string(c.size.width));
    EXPECT_EQ(checked([&](auto& r) { return edit::resize_screen(r, c.id, 30, 40, c.size); }),
              c.expected);
    if (!c.expected) continue;
    for (const domain::Screen* s : {&canvas.active(c.id), &canvas.saved(c.id)}) {
      EXPECT_NEAR(s->width, c.width, 0.005);
      EXPECT_NEAR(s->height, c.height, 0.005);
      EXPECT_EQ(s->x, 30);
      EXPECT_EQ(s->y, 40);
      EXPECT_EQ(s->size_source, domain::SizeSource::Manual);
      EXPECT_TRUE(s->manual_size);
    }
  }
}

TEST_F(Edits, ResetScreenSize) {
  domain::Screen manual = with_display(screen("assumed", "desk", 0), 1920, 1080);
  manual.manual_size = domain::SizeMm{700, 400};
  manual.size_source = domain::SizeSource::Manual;
  canvas.put(manual, true, true);
  domain::Screen reported = manual;
  reported.id = "reported";
  reported.reported_size = domain::SizeMm{527, 296};
  canvas.put(reported, false, true);
  domain::Screen bare = screen("bare", "desk", 0);
  bare.manual_size = domain::SizeMm{600, 400};
  bare.size_source = domain::SizeSource::Manual;
  canvas.put(bare, true, false);

  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "assumed"); }), true);
  for (const domain::Screen* s : {&canvas.active("assumed"), &canvas.saved("assumed")}) {
    EXPECT_DOUBLE_EQ(s->width, 508);
    EXPECT_DOUBLE_EQ(s->height, 285.75);
    EXPECT_EQ(s->size_source, domain::SizeSource::Assumed);
    EXPECT_FALSE(s->manual_size);
  }
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "reported"); }), true);
  EXPECT_EQ(canvas.saved("reported").width, 527);
  EXPECT_EQ(canvas.saved("reported").size_source, domain::SizeSource::Reported);
  // Without a display the size stays; the manual size goes.
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "bare"); }), true);
  EXPECT_EQ(canvas.active("bare").width, 600);
  EXPECT_EQ(canvas.active("bare").size_source, domain::SizeSource::Assumed);
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "bare"); }), false);
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "none"); }),
            std::unexpected(std::string("The Screen is no longer in the Topology")));
}

// One broken Screen anywhere blocks every edit, naming it, until it is corrected.
TEST_F(Edits, ABrokenScreenBlocksEveryEdit) {
  canvas.put(with_display(screen("desk-1", "desk", 0), 1920, 1080), true, false);
  domain::Screen broken = screen("broken", "far", 900);
  broken.width = 0;
  canvas.put(broken, false, true);
  const std::unexpected<std::string> named("Invalid bounds for Screen broken");
  domain::Topology moved{0, {screen("desk-1", "desk", 10)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, moved, "desk"); }), named);
  EXPECT_EQ(checked([](auto& r) { return edit::move_node(r, "desk", {1, 0}); }), named);
  EXPECT_EQ(checked([](auto& r) {
              return edit::resize_screen(r, "desk-1", 0, 0, {400, 300});
            }),
            named);
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "desk-1"); }), named);

  broken.width = 600;
  canvas.put(broken, false, true);
  EXPECT_EQ(checked([](auto& r) { return edit::move_node(r, "desk", {1, 0}); }), true);
}

// ---- the requests over a service state

// A service state whose replica is the "desk" member of an in-memory Mesh with "far", and a
// Node that the test may start into its slot, all in virtual time.
class Requests : public ::testing::Test {
 protected:
  Requests() {
    mesh_.add_all({Peer{"desk", memory_identity("desk"), local(4001), {}},
                   Peer{"far", memory_identity("far"), local(4002), {}}});
    for (auto& [id, n] : mesh_.nodes) {
      mesh::testing::write_screen(*n.replica, "desk-1", "desk", 0);
      mesh::testing::write_screen(*n.replica, "far-1", "far", 600);
    }
    domain::NodeConfig config;
    config.node_id = "desk";
    state_ = open_state(config, folder_.path()).value();
    state_->replica = mesh_.node("desk").replica;
    set_message("before");
  }
  ~Requests() override {
    auto taken = mesh_.run(take_node(*state_));
    if (taken) mesh_.run(node::supervise_input_loop(std::move(*taken)));
  }

  static asio::awaitable<std::optional<node::RunningNode>> take_node(ServiceState& state) {
    auto locking = state.node_slot.lock();
    auto slot = co_await std::move(locking);
    co_return std::exchange(*slot, std::nullopt);
  }
  static asio::awaitable<bool> put_node(ServiceState& state, node::RunningNode running) {
    auto locking = state.node_slot.lock();
    auto slot = co_await std::move(locking);
    slot->emplace(std::move(running));
    co_return true;
  }

  // Starts this Node on the in-memory desktop (it has no display editor) and links it to a bare
  // connection manager for "far", which answers nothing by itself.
  void start_linked_node() {
    node::NodeStart s;
    const auto& desk = mesh_.node("desk");
    s.node_id = "desk";
    s.identity = desk.peer.identity;
    s.bind_address = desk.peer.address;
    s.desktop = std::make_shared<platform::MockDesktop>();
    s.replica = desk.replica;
    s.interface_addresses = [] { return std::vector<base::SocketAddr>{}; };
    s.bind = [this](asio::any_io_executor, const transport::NodeIdentity& identity,
                    base::SocketAddr at) -> transport::Result<transport::endpoint::BoundEndpoint> {
      auto bound = mesh_.net.bind(identity, at);
      if (!bound) return std::unexpected(bound.error());
      return transport::endpoint::BoundEndpoint{*bound, at};
    };
    auto run = [](node::NodeStart s)
        -> asio::awaitable<std::optional<std::expected<node::RunningNode, node::HopError>>> {
      auto running = node::Node::run(std::move(s));
      auto r = co_await std::move(running);
      co_return std::move(r);
    };
    auto running = std::move(*mesh_.run(run(std::move(s))));
    ASSERT_TRUE(running) << running.error().text();
    mesh_.start("far");
    ASSERT_TRUE(
        mesh_.run_until([&] { return running->connections->connected.peek().contains("far"); }));
    mesh_.run(put_node(*state_, std::move(*running)));
  }

  void set_message(std::optional<std::string> text) {
    auto set = [](ServiceState& state, std::optional<std::string> text) -> asio::awaitable<bool> {
      auto locking = state.arrangement_message.lock();
      auto message = co_await std::move(locking);
      *message = std::move(text);
      co_return true;
    };
    mesh_.run(set(*state_, std::move(text)));
  }
  std::optional<std::string> message() {
    auto read =
        [](ServiceState& state) -> asio::awaitable<std::optional<std::optional<std::string>>> {
      auto locking = state.arrangement_message.lock();
      auto message = co_await std::move(locking);
      co_return *message;
    };
    return *mesh_.run(read(*state_));
  }

  std::expected<void, std::string> arrange(const std::string& id, domain::Point origin = {}) {
    const ipc::request::ArrangeScreen request{ipc::ScreenMove{id, origin}};
    return mesh_.run(arrangement_requests::handle(*state_, request));
  }

  // The requests of far's manager that nobody answered yet.
  std::vector<mesh::mesh_event::Request> far_requests() {
    mesh_.collect();
    std::vector<mesh::mesh_event::Request> out;
    for (const auto& e : mesh_.node("far").events)
      if (const auto* r = std::get_if<mesh::mesh_event::Request>(&e)) out.push_back(*r);
    return out;
  }

  base::log::TestSink sink_;
  MemoryMesh mesh_;
  base::testing::TempFolder folder_;
  std::shared_ptr<ServiceState> state_;
};

TEST_F(Requests, CanvasEditsAnswerTheirTexts) {
  using Answer = std::expected<void, std::string>;
  const ipc::request::SetTopology set{domain::Topology{0, {screen("desk-1", "desk", 25)}}};
  EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, set)), Answer{});
  EXPECT_EQ(replica_topology(*state_).screen("desk-1")->x, 25);

  const ipc::request::MoveNode move{"far", {0, 10}};
  EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, move)), Answer{});
  EXPECT_EQ(replica_topology(*state_).screen("far-1")->y, 10);

  const ipc::request::ResetScreenSize reset{"none"};
  EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, reset)),
            std::unexpected(std::string("The Screen is no longer in the Topology")));

  const ipc::request::ResizeScreen no_display{ipc::ScreenResize{"desk-1", {0, 0}, {400, 300}}};
  EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, no_display)),
            std::unexpected(std::string("The Screen has no display to take its proportions from")));
}

// A non-finite origin is answered at once, even while another arrangement request holds the lock.
TEST_F(Requests, AnInvalidPlacementDoesNotWaitForTheLock) {
  auto hold =
      [](ServiceState& state) -> asio::awaitable<std::optional<base::async::AsyncMutex::Guard>> {
    auto locking = state.arrangement_lock.lock();
    auto guard = co_await std::move(locking);
    co_return std::move(guard);
  };
  auto held = mesh_.run(hold(*state_));
  for (domain::Point origin : {domain::Point{nan, 0}, domain::Point{0, inf}}) {
    const ipc::request::ResizeScreen request{ipc::ScreenResize{"desk-1", origin, {400, 300}}};
    EXPECT_EQ(mesh_.run(arrangement_requests::handle(*state_, request), 1s),
              std::unexpected(std::string("Invalid Screen placement")));
  }
  // A valid one waits for the lock.
  std::optional<std::expected<void, std::string>> answered;
  const ipc::request::ResizeScreen valid{ipc::ScreenResize{"desk-1", {0, 0}, {400, 300}}};
  asio::co_spawn(mesh_.io, arrangement_requests::handle(*state_, valid),
                 [&](std::exception_ptr, std::expected<void, std::string> a) { answered = a; });
  EXPECT_FALSE(mesh_.run_until([&] { return answered.has_value(); }, 1s));
  held.reset();
  ASSERT_TRUE(mesh_.run_until([&] { return answered.has_value(); }, 1s));
  EXPECT_EQ(*answered,
            std::unexpected(std::string("The Screen has no display to take its proportions from")));
}

TEST_F(Requests, ArrangeScreenWithTheNodeStopped) {
  struct Case {
    std::string screen;
    std::string expected;
  };
  Canvas(state_->replica).put(screen("kept", "desk", 1200), false, true);
  const Case cases[] = {
      {"none", "The Screen is no longer active"},
      {"kept", "The Screen is no longer active"},  // only remembered
      {"far-1", "Start the Node to arrange the displays of far"},
      {"desk-1", "System display editing is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(arrange(c.screen), std::unexpected(c.expected));
  }
  EXPECT_EQ(message(), "before");
}

TEST_F(Requests, ArrangeScreenAsksTheRunningNode) {
  start_linked_node();
  // This Node's own Screen goes to its own Node runtime, which has no display editor here.
  EXPECT_EQ(arrange("desk-1"),
            std::unexpected(std::string("System display editing is unavailable")));

  // The owner's message on success replaces the last one.
  std::optional<std::expected<void, std::string>> answered;
  const ipc::request::ArrangeScreen request{ipc::ScreenMove{"far-1", {10, 20}}};
  asio::co_spawn(mesh_.io, arrangement_requests::handle(*state_, request),
                 [&](std::exception_ptr, std::expected<void, std::string> a) { answered = a; });
  ASSERT_TRUE(mesh_.run_until([&] { return far_requests().size() == 1; }));
  const auto asked = far_requests().front();
  EXPECT_EQ(asked.from, "desk");
  EXPECT_EQ(asked.arrangement.screen, "far-1");
  EXPECT_EQ(asked.arrangement.x, 10);
  EXPECT_EQ(asked.arrangement.y, 20);
  mesh_.manager("far").mesh_links().respond(
      asked.from, asked.request, protocol::messages::arrange_outcome::Done{"Arranged on far"});
  ASSERT_TRUE(mesh_.run_until([&] { return answered.has_value(); }));
  EXPECT_EQ(*answered, (std::expected<void, std::string>{}));
  EXPECT_EQ(message(), "Arranged on far");

  // A failure text from the owner is the answer; the message stays.
  mesh_.node("far").events.clear();
  answered.reset();
  asio::co_spawn(mesh_.io, arrangement_requests::handle(*state_, request),
                 [&](std::exception_ptr, std::expected<void, std::string> a) { answered = a; });
  ASSERT_TRUE(mesh_.run_until([&] { return far_requests().size() == 1; }));
  mesh_.manager("far").mesh_links().respond(
      far_requests().front().from, far_requests().front().request,
      protocol::messages::arrange_outcome::Failed{"No such display"});
  ASSERT_TRUE(mesh_.run_until([&] { return answered.has_value(); }));
  EXPECT_EQ(*answered, std::unexpected(std::string("No such display")));
  EXPECT_EQ(message(), "Arranged on far");

  // An owner that does not answer: the limit is 5 seconds.
  const auto asked_at = base::clock::Clock::now();
  EXPECT_EQ(arrange("far-1"),
            std::unexpected(std::string("The Node did not report the arrangement")));
  EXPECT_GE(base::clock::Clock::now() - asked_at, 5s);
  EXPECT_LT(base::clock::Clock::now() - asked_at, 5s + 100ms);
  EXPECT_EQ(message(), "Arranged on far");

  // An owner without a link, and a Node whose connection manager is gone.
  mesh::testing::write_screen(*state_->replica, "nobody-1", "nobody", 1800);
  EXPECT_EQ(arrange("nobody-1"), std::unexpected(std::string("nobody is not connected")));
  auto shut = [](ServiceState& state) -> asio::awaitable<bool> {
    auto locking = state.node_slot.lock();
    auto slot = co_await std::move(locking);
    auto shutting = (*slot)->connections->shutdown();
    auto shut_down = co_await std::move(shutting);
    co_return shut_down.has_value();
  };
  ASSERT_TRUE(mesh_.run(shut(*state_)));
  EXPECT_EQ(arrange("far-1"), std::unexpected(std::string("The Node stopped")));
  EXPECT_EQ(message(), "Arranged on far");
}

}  // namespace
}  // namespace quillmere::service
