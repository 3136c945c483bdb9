#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/runtime.hpp"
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

}  // namespace quillmere::service
