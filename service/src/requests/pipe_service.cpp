#include "lifecycle.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/pipe.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/state.hpp"
#include "quillmere/service/status.hpp"

namespace quillmere::service {
namespace requests {

namespace payload = ipc::payload;
using State = std::shared_ptr<ServiceState>;

asio::awaitable<ipc::server::Snapshot> collect_snapshot(State state) {
  ipc::server::Snapshot snapshot;
  auto [catalogue, generation] = portal_catalogue(*state);
  snapshot.catalogue_generation = generation;
  auto reading_status = status(state);
  ipc::ConfiguratorStatus current = co_await std::move(reading_status);
  auto reading_members = members(state);
  auto listed_members = co_await std::move(reading_members);
  auto reading_requests = join_requests(state);
  auto listed_requests = co_await std::move(reading_requests);
  auto reading_discovered = discovered_nodes(state);
  auto listed_discovered = co_await std::move(reading_discovered);
  ipc::ConfiguratorTopology canvas = topology(*state);
  auto mesh_settings = state->replica->view()->settings();
  domain::NodeConfig config = node_config(*state);
  auto reading_access = network_state(state);
  ipc::NetworkAccessStatus access = co_await std::move(reading_access);
  std::optional<ipc::AvailableUpdate> update;
  if (auto available = available_update(*state))
    update =
        ipc::AvailableUpdate{available->version, available->release_notes, available->download_url};
  snapshot.events = {
      payload::Status{std::move(current)},
      payload::Members{std::move(listed_members)},
      payload::JoinRequests{std::move(listed_requests)},
      payload::DiscoveredNodes{std::move(listed_discovered)},
      payload::Topology{std::move(canvas)},
      payload::MeshSettings{std::move(mesh_settings)},
      payload::NodeConfig{std::move(config)},
      payload::NetworkAccess{std::move(access)},
      payload::PortalCatalogue{std::move(catalogue)},
      payload::AvailableUpdate{std::move(update)},
  };
  co_return snapshot;
}

asio::awaitable<void> forward_crossing_preview(State state, std::uint64_t owner,
                                               std::optional<ipc::CrossingPreview> preview) {
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (*slot) (void)(*slot)->previews.send(node::PreviewItem{owner, std::move(preview)});
}

}  // namespace requests

namespace {

class ServicePipe final : public ipc::server::PipeService {
 public:
  explicit ServicePipe(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  asio::awaitable<ipc::NodeResponse> handle_request(ipc::IpcRequest request) override {
    auto handling = requests::handle_connection_request(state_, std::move(request));
    co_return co_await std::move(handling);
  }
  asio::awaitable<ipc::server::Snapshot> collect_snapshot() override {
    auto collecting = requests::collect_snapshot(state_);
    co_return co_await std::move(collecting);
  }
  ipc::server::ChangeWatch watch_changes() override {
    return ipc::server::ChangeWatch(subscribe_changes(*state_), state_->replica->subscribe());
  }
  asio::awaitable<void> forward_crossing_preview(
      std::uint64_t owner, std::optional<ipc::CrossingPreview> preview) override {
    auto forwarding = requests::forward_crossing_preview(state_, owner, std::move(preview));
    co_await std::move(forwarding);
  }

 private:
  std::shared_ptr<ServiceState> state_;
};

}  // namespace

std::shared_ptr<ipc::server::PipeService> pipe_service(std::shared_ptr<ServiceState> state) {
  return std::make_shared<ServicePipe>(std::move(state));
}

}  // namespace quillmere::service
