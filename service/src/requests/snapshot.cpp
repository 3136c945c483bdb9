#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/state.hpp"
#include "quillmere/service/status.hpp"

namespace quillmere::service {
namespace requests {

namespace payload = ipc::payload;
using State = std::shared_ptr<ServiceState>;

asio::awaitable<ipc::server::PartialSnapshot> collect_parts(State state, ipc::server::Parts which) {
  using ipc::server::Part;
  ipc::server::PartialSnapshot out;
  auto put = [&](Part part, ipc::IpcEvent event) {
    out.events[ipc::server::index_of(part)] = std::move(event);
  };
  // The catalogue first, its generation read with it.
  if (which.has(Part::PortalCatalogue)) {
    auto [catalogue, generation] = portal_catalogue(*state);
    out.catalogue_generation = generation;
    put(Part::PortalCatalogue, payload::PortalCatalogue{std::move(catalogue)});
  }
  if (which.has(Part::Status)) {
    auto reading = status(state);
    ipc::ConfiguratorStatus current = co_await std::move(reading);
    put(Part::Status, payload::Status{std::move(current)});
  }
  if (which.has(Part::Members)) {
    auto reading = members(state);
    auto listed = co_await std::move(reading);
    put(Part::Members, payload::Members{std::move(listed)});
  }
  if (which.has(Part::JoinRequests)) {
    auto reading = join_requests(state);
    auto listed = co_await std::move(reading);
    put(Part::JoinRequests, payload::JoinRequests{std::move(listed)});
  }
  if (which.has(Part::DiscoveredNodes)) {
    auto reading = discovered_nodes(state);
    auto listed = co_await std::move(reading);
    put(Part::DiscoveredNodes, payload::DiscoveredNodes{std::move(listed)});
  }
  if (which.has(Part::Topology)) put(Part::Topology, payload::Topology{topology(*state)});
  if (which.has(Part::MeshSettings))
    put(Part::MeshSettings, payload::MeshSettings{state->replica->view()->settings()});
  if (which.has(Part::NodeConfig)) put(Part::NodeConfig, payload::NodeConfig{node_config(*state)});
  if (which.has(Part::NetworkAccess)) {
    auto reading = network_state(state);
    ipc::NetworkAccessStatus access = co_await std::move(reading);
    put(Part::NetworkAccess, payload::NetworkAccess{std::move(access)});
  }
  if (which.has(Part::AvailableUpdate)) {
    std::optional<ipc::AvailableUpdate> update;
    if (auto available = available_update(*state))
      update = ipc::AvailableUpdate{available->version, available->release_notes,
                                    available->download_url};
    put(Part::AvailableUpdate, payload::AvailableUpdate{std::move(update)});
  }
  co_return out;
}

asio::awaitable<ipc::server::Snapshot> collect_snapshot(State state) {
  auto collecting = collect_parts(state, ipc::server::Parts::all());
  ipc::server::PartialSnapshot parts = co_await std::move(collecting);
  ipc::server::Snapshot snapshot;
  snapshot.catalogue_generation = parts.catalogue_generation.value_or(0);
  for (auto& event : parts.events) snapshot.events.push_back(std::move(*event));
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
