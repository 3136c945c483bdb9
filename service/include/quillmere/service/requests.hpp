#pragma once
// The Configurator's requests on the service side. The pipe's connection task runs
// handle_connection_request for every request it does not keep for itself: the request's branch
// first, then the network-access reconcile, then the marks of the parts they may have changed,
// and only then the reply, so a subscribed Configurator sees the change no later than about the
// reply.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quillmere/ipc/requests.hpp"
#include "quillmere/ipc/responses.hpp"
#include "quillmere/ipc/server.hpp"

namespace quillmere::service {

struct ServiceState;

namespace texts {
inline constexpr std::string_view connection_request =
    "This request belongs to a Configurator connection";
inline constexpr std::string_view node_removed = "This Node was removed";
inline constexpr std::string_view does_not_manage_firewall =
    "This Node does not manage the firewall";
inline constexpr std::string_view could_not_enable_start = "Could not enable automatic start: {}";
inline constexpr std::string_view could_not_save_stop = "Could not save the stop preference: {}";
inline constexpr std::string_view start_to_leave =
    "Start the Node so the other members learn that it leaves";
inline constexpr std::string_view could_not_leave =
    "the Node could not leave its Mesh before removal";
inline constexpr std::string_view removing_stopped =
    "the Node is stopped; its members learn of the removal only when they remove it";
inline constexpr std::string_view removed =
    "removed this Node: it left its Mesh and forgot its identity and settings";
}  // namespace texts

namespace requests {

// The code a bare failure text of this request kind carries: `removal_failed` for RemoveMember,
// LeaveMesh and RemoveNode, `other` for the rest.
ipc::IpcFailureCode failure_code(const ipc::IpcRequest& request);

// The request's branch alone; every failure is inside the response.
asio::awaitable<ipc::NodeResponse> dispatch(std::shared_ptr<ServiceState> state,
                                            ipc::IpcRequest request);

// The branch, then the reconcile (force off), then the marks: every part after a request that
// may change anything, none after a reader, and the network access when the reconcile applied
// the rules. The branch's response.
asio::awaitable<ipc::NodeResponse> handle_connection_request(std::shared_ptr<ServiceState> state,
                                                             ipc::IpcRequest request);

// The ten events every subscription compares, Status first and AvailableUpdate last, with the
// Portal catalogue's generation.
asio::awaitable<ipc::server::Snapshot> collect_snapshot(std::shared_ptr<ServiceState> state);
// The same parts, only those in `which` read.
asio::awaitable<ipc::server::PartialSnapshot> collect_parts(std::shared_ptr<ServiceState> state,
                                                            ipc::server::Parts which);

// Hands a connection's crossing preview to the running Node; dropped without one.
asio::awaitable<void> forward_crossing_preview(std::shared_ptr<ServiceState> state,
                                               std::uint64_t owner,
                                               std::optional<ipc::CrossingPreview> preview);

}  // namespace requests
}  // namespace quillmere::service
