#include "service_fixture.hpp"

#include <array>

#include "quillmere/base/json_write.hpp"
#include "quillmere/node/runtime.hpp"

namespace quillmere::service::testing {

Services::~Services() {
  for (auto& s : services_)
    if (s->state) mesh.run(shutdown(s->state));
}

ipc::NodeResponse Services::ask(const std::shared_ptr<ServiceState>& state,
                                ipc::IpcRequest request) {
  return mesh.run(requests::handle_connection_request(state, std::move(request)));
}

bool Services::running(const std::shared_ptr<ServiceState>& state) {
  auto peek = [](std::shared_ptr<ServiceState> s) -> asio::awaitable<bool> {
    auto locking = s->node_slot.lock();
    auto slot = co_await std::move(locking);
    co_return slot->has_value();
  };
  return mesh.run(peek(state));
}

std::string describe(const ipc::NodeResponse& response) {
  static constexpr std::array<std::string_view, 15> names = {"Ok",
                                                             "Pong",
                                                             "Error",
                                                             "Status",
                                                             "NodeConfig",
                                                             "MeshSettings",
                                                             "Topology",
                                                             "Members",
                                                             "Join",
                                                             "JoinRequests",
                                                             "DiscoveredNodes",
                                                             "OpenedJoinRequest",
                                                             "ElevationNonce",
                                                             "NetworkAccess",
                                                             "PortalProgram"};
  if (const auto* failed = std::get_if<ipc::payload::Error>(&response)) {
    std::string code = base::json::write_compact_json(failed->failure.code);
    return "Error " + code.substr(1, code.size() - 2) + ": " + failed->failure.detail;
  }
  return std::string(names.at(response.index()));
}

}  // namespace quillmere::service::testing
