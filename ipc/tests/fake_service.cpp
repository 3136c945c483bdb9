#include "fake_service.hpp"

namespace quillmere::ipc::testing {

FakeService::FakeService() {
  snapshot.events = {payload::Status{},          payload::Members{},
                     payload::JoinRequests{},    payload::DiscoveredNodes{},
                     payload::Topology{},        payload::MeshSettings{},
                     payload::NodeConfig{},      payload::NetworkAccess{},
                     payload::PortalCatalogue{}, payload::AvailableUpdate{}};
}

asio::awaitable<NodeResponse> FakeService::handle_request(IpcRequest request) {
  handled.emplace_back(request_name(request.index()));
  NodeResponse response = payload::Ok{};
  if (std::holds_alternative<request::Ping>(request)) response = payload::Pong{};
  if (std::holds_alternative<request::GetTopology>(request)) {
    auto receiver = release.subscribe();
    while (!receiver.get()) {
      auto changed = co_await receiver.changed();
      if (!changed) break;
    }
    if (topology_reply) response = payload::Topology{*topology_reply};
  }
  if (std::holds_alternative<request::ReloadPortals>(request)) ++snapshot.catalogue_generation;
  notify();
  co_return response;
}

asio::awaitable<server::Snapshot> FakeService::collect_snapshot() {
  ++snapshots_taken;
  co_return snapshot;
}

server::ChangeWatch FakeService::watch_changes() {
  return server::ChangeWatch(changes.subscribe(), views.subscribe());
}

asio::awaitable<void> FakeService::forward_crossing_preview(
    std::uint64_t owner, std::optional<CrossingPreview> preview) {
  previews.emplace_back(owner, std::move(preview));
  co_return;
}

void FakeService::set_part(IpcEvent event) {
  for (auto& part : snapshot.events) {
    if (part.index() == event.index()) part = event;
  }
}

std::string reply(std::uint64_t id, std::string_view response) {
  return "{\"id\":" + std::to_string(id) + ",\"response\":" + std::string(response) + "}";
}

std::string event(std::string_view event) { return "{\"event\":" + std::string(event) + "}"; }

std::string kind_of(std::string_view frame) {
  // The first "type" of a frame is its reply's or event's kind.
  constexpr std::string_view key = "\"type\":\"";
  const auto at = frame.find(key);
  if (at == std::string_view::npos) return "?";
  const auto start = at + key.size();
  const std::string kind(frame.substr(start, frame.find('"', start) - start));
  return frame.starts_with("{\"event\"") ? kind : "reply " + kind;
}

}  // namespace quillmere::ipc::testing
