#pragma once
// The answers shared by the request branches, and the branches compiled apart from the dispatch
// and the Mesh branches in handler.cpp: the settings, Portal and network-access ones in
// settings_branches.cpp, the joining ones in join_branches.cpp.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "quillmere/ipc/requests.hpp"
#include "quillmere/ipc/responses.hpp"
#include "quillmere/mesh/replica.hpp"

namespace quillmere::service {
struct ServiceState;
}

namespace quillmere::service::requests::branches {

namespace payload = ipc::payload;
namespace request = ipc::request;
using ipc::IpcFailureCode;
using ipc::NodeResponse;
using State = std::shared_ptr<ServiceState>;

inline NodeResponse error(IpcFailureCode code, std::string detail) {
  return payload::Error{ipc::IpcFailure{code, std::move(detail)}};
}
inline NodeResponse error(ipc::IpcFailure failure) { return payload::Error{std::move(failure)}; }

// Ok, or the failure text with the kind's code.
template <class T>
NodeResponse ok_or(IpcFailureCode code, const std::expected<T, std::string>& outcome) {
  if (!outcome) return error(code, outcome.error());
  return payload::Ok{};
}
template <class T>
NodeResponse replica_ok_or(IpcFailureCode code, const mesh::ReplicaResult<T>& outcome) {
  if (!outcome) return error(code, outcome.error().text());
  return payload::Ok{};
}

// The settings, Portal and network-access branches.
asio::awaitable<NodeResponse> branch(State s, request::GetNodeConfig r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetListenAddress r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetCrashReporting r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetLanDiscovery r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetLayoutToggleOverride r,
                                     IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::GetMeshSettings r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetClipboardSharing r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetHopSettings r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetPortalChoice r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetFavourite r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::EditPalettes r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetPortalStyle r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::ResetPortalStyle r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::ReloadPortals r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::GetPortalProgram r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::GetNetworkAccess r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::SetNetworkAccess r, IpcFailureCode code);

// The joining branches.
asio::awaitable<NodeResponse> branch(State s, request::JoinMesh r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::JoinDiscoveredNode r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::CancelJoin r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::ListJoinRequests r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::ApproveJoin r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::RejectJoin r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::ListDiscoveredNodes r, IpcFailureCode code);
asio::awaitable<NodeResponse> branch(State s, request::OpenJoinRequest r, IpcFailureCode code);

}  // namespace quillmere::service::requests::branches
