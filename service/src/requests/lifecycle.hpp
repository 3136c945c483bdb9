#pragma once
// The requests that start, stop, remove or move the Node in and out of its Mesh, and the
// join-request link; each answers one response and holds node_slot while it works.

#include <asio/awaitable.hpp>
#include <memory>

#include "quillmere/ipc/requests.hpp"
#include "quillmere/ipc/responses.hpp"

namespace quillmere::service {
struct ServiceState;
}

namespace quillmere::service::lifecycle {

ipc::NodeResponse removed_failure();

asio::awaitable<ipc::NodeResponse> start_mesh(std::shared_ptr<ServiceState> state);
asio::awaitable<ipc::NodeResponse> stop_mesh(std::shared_ptr<ServiceState> state);
asio::awaitable<ipc::NodeResponse> leave_mesh(std::shared_ptr<ServiceState> state);
asio::awaitable<ipc::NodeResponse> remove_node(std::shared_ptr<ServiceState> state);
asio::awaitable<ipc::NodeResponse> cancel_join(std::shared_ptr<ServiceState> state);
asio::awaitable<ipc::NodeResponse> open_join_request(std::shared_ptr<ServiceState> state,
                                                     ipc::request::OpenJoinRequest request);

}  // namespace quillmere::service::lifecycle
