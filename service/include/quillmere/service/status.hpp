#pragma once
// The Configurator's read requests about this Node and its Group (status, members, join requests,
// Nodes found on the LAN, network access) and its join decisions. What only a running Node knows
// is read while node_slot is held; a stopped Node gives fixed answers.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/ipc/responses.hpp"
#include "quillmere/mesh/joining_types.hpp"
#include "quillmere/service/network_access.hpp"

namespace quillmere::service {

struct ServiceState;

namespace texts {
inline constexpr std::string_view start_to_join = "Start the Node to join a Mesh";
}  // namespace texts

// The 17-field status.
asio::awaitable<ipc::ConfiguratorStatus> status(std::shared_ptr<ServiceState> state);
// The Group's members in the replica's order, removed ones left out.
asio::awaitable<std::vector<ipc::MemberStatus>> members(std::shared_ptr<ServiceState> state);
// The join requests waiting for this Node's approval.
asio::awaitable<std::vector<ipc::JoinRequestStatus>> join_requests(
    std::shared_ptr<ServiceState> state);
asio::awaitable<std::vector<ipc::DiscoveredNode>> discovered_nodes(
    std::shared_ptr<ServiceState> state);
// Approves or rejects a waiting join request; `mesh_stopped` without a running Node.
asio::awaitable<std::expected<void, ipc::IpcFailure>> decide_join(
    std::shared_ptr<ServiceState> state, std::uint64_t request, bool approve);
// Asks the Mesh at the target to admit this Node; the status of the attempt once the member
// answered, or the failure.
asio::awaitable<std::expected<ipc::JoinStatus, ipc::IpcFailure>> join(
    std::shared_ptr<ServiceState> state, mesh::JoinTarget target);
asio::awaitable<ipc::NetworkAccessStatus> network_state(std::shared_ptr<ServiceState> state);

// One waiting join request as the Configurator lists it: the short fingerprint, the seconds left
// rounded up (0 once the deadline has passed).
ipc::JoinRequestStatus join_request_status(const mesh::PendingJoin& pending,
                                           base::clock::TimePoint now);

// The network-access record from its parts: the setting, whether the backend manages a firewall,
// the state read last and this Node's mDNS host name.
ipc::NetworkAccessStatus network_access_status(const std::string& computer_name,
                                               const domain::NetworkAccessSetting& setting,
                                               bool managed, const network_access::State& access,
                                               std::optional<std::string> local_name);

}  // namespace quillmere::service
