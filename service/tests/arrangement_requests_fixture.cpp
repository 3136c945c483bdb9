#include "arrangement_requests_fixture.hpp"

#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/service/arrangement_edits.hpp"

namespace quillmere::service::testing {

using mesh::testing::local;
using mesh::testing::memory_identity;
using mesh::testing::Peer;

ArrangementRequests::ArrangementRequests() {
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

ArrangementRequests::~ArrangementRequests() {
  auto taken = mesh_.run(take_node(*state_));
  if (taken) mesh_.run(node::supervise_input_loop(std::move(*taken)));
}

asio::awaitable<std::optional<node::RunningNode>> ArrangementRequests::take_node(
    ServiceState& state) {
  auto locking = state.node_slot.lock();
  auto slot = co_await std::move(locking);
  co_return std::exchange(*slot, std::nullopt);
}

asio::awaitable<bool> ArrangementRequests::put_node(ServiceState& state,
                                                    node::RunningNode running) {
  auto locking = state.node_slot.lock();
  auto slot = co_await std::move(locking);
  slot->emplace(std::move(running));
  co_return true;
}

void ArrangementRequests::start_linked_node() {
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

void ArrangementRequests::set_message(std::optional<std::string> text) {
  auto set = [](ServiceState& state, std::optional<std::string> text) -> asio::awaitable<bool> {
    auto locking = state.arrangement_message.lock();
    auto message = co_await std::move(locking);
    *message = std::move(text);
    co_return true;
  };
  mesh_.run(set(*state_, std::move(text)));
}

std::optional<std::string> ArrangementRequests::message() {
  auto read =
      [](ServiceState& state) -> asio::awaitable<std::optional<std::optional<std::string>>> {
    auto locking = state.arrangement_message.lock();
    auto message = co_await std::move(locking);
    co_return *message;
  };
  return *mesh_.run(read(*state_));
}

std::expected<void, std::string> ArrangementRequests::arrange(const std::string& id,
                                                              domain::Point origin) {
  const ipc::request::ArrangeScreen request{ipc::ScreenMove{id, origin}};
  return mesh_.run(arrangement_requests::handle(*state_, request));
}

std::vector<mesh::mesh_event::Request> ArrangementRequests::far_requests() {
  mesh_.collect();
  std::vector<mesh::mesh_event::Request> out;
  for (const auto& e : mesh_.node("far").events)
    if (const auto* r = std::get_if<mesh::mesh_event::Request>(&e)) out.push_back(*r);
  return out;
}

}  // namespace quillmere::service::testing
