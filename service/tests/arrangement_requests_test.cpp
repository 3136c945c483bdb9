// The five arrangement requests over a service state, with the running Node asked in virtual
// time.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arrangement_canvas.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/ipc/codec.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/service/arrangement_edits.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service {
namespace {

using namespace std::chrono_literals;
using mesh::testing::local;
using mesh::testing::memory_identity;
using mesh::testing::MemoryMesh;
using mesh::testing::Peer;
namespace edit = arrangement_edit;
using testing::Canvas;
using testing::inf;
using testing::nan;
using testing::screen;
using testing::with_display;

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
