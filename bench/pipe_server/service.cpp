#include "service.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

namespace quillmere::bench {

ipc::server::Snapshot realistic_snapshot() {
  ipc::ConfiguratorStatus status;
  status.node_id = "node-00-4be1c0d2e5";
  status.mesh_phase = ipc::mesh_phase::Connected{{"node-01", "node-02", "node-03"}};
  std::vector<ipc::MemberStatus> members;
  for (int i = 0; i < 4; ++i) {
    ipc::MemberStatus m;
    m.node_id = fmt::format("node-{:02}-4be1c0d2e5", i);
    m.display_name = fmt::format("Desk {}", i);
    m.fingerprint = std::string(64, 'f');
    m.online = true;
    members.push_back(m);
  }
  ipc::ConfiguratorTopology topology;
  topology.revision = 42;
  for (int i = 0; i < 8; ++i) {
    ipc::ConfiguratorScreen s;
    s.screen.id = fmt::format("screen-{:04}-9f3c2a71", i);
    s.screen.node_id = fmt::format("node-{:02}-4be1c0d2e5", i / 2);
    s.screen.x = i * 610.5;
    s.screen.width = 597.7;
    s.screen.height = 336.2;
    s.screen.pixel_width = 2560;
    s.screen.pixel_height = 1440;
    s.screen.scale_factor = 1.25;
    s.active = true;
    topology.screens.push_back(s);
  }
  ipc::server::Snapshot snapshot;
  snapshot.events = {ipc::payload::Status{status},     ipc::payload::Members{members},
                     ipc::payload::JoinRequests{},     ipc::payload::DiscoveredNodes{},
                     ipc::payload::Topology{topology}, ipc::payload::MeshSettings{},
                     ipc::payload::NodeConfig{},       ipc::payload::NetworkAccess{},
                     ipc::payload::PortalCatalogue{},  ipc::payload::AvailableUpdate{}};
  return snapshot;
}

asio::awaitable<ipc::NodeResponse> BenchService::handle_request(ipc::IpcRequest request) {
  if (std::holds_alternative<ipc::request::Ping>(request)) co_return ipc::payload::Pong{};
  co_return ipc::payload::Ok{};
}

asio::awaitable<ipc::server::Snapshot> BenchService::collect_snapshot() {
  ipc::server::Snapshot out = snapshot_;
  auto& status = std::get<ipc::payload::Status>(out.events[0]);
  status.status.message = fmt::format("tick {}", ticks_.load());
  co_return out;
}

ipc::server::ChangeWatch BenchService::watch_changes() {
  return ipc::server::ChangeWatch(changes_.subscribe());
}

asio::awaitable<void> BenchService::forward_crossing_preview(std::uint64_t,
                                                             std::optional<ipc::CrossingPreview>) {
  co_return;
}

void BenchService::bump() {
  ++ticks_;
  changes_.modify([](int& n) { ++n; });
}

}  // namespace quillmere::bench
