#include <fmt/format.h>

#include "branches.hpp"
#include "lifecycle.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/arrangement_edits.hpp"
#include "quillmere/service/network_access.hpp"
#include "quillmere/service/pipe.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/settings.hpp"
#include "quillmere/service/state.hpp"
#include "quillmere/service/status.hpp"

namespace quillmere::service {
namespace requests {
namespace {

namespace payload = ipc::payload;
namespace request = ipc::request;
using branches::branch;
using branches::error;
using branches::ok_or;
using branches::replica_ok_or;
using ipc::IpcFailureCode;
using ipc::NodeResponse;
using State = std::shared_ptr<ServiceState>;

// What a request does, for the removal: a reader, a writer of the replica (serialised with the
// removal through its gate) or another change.
enum class Effect : std::uint8_t { reads, writes_replica, changes };

Effect effect_of(const ipc::IpcRequest& r) {
  return std::visit(
      []<class R>(const R&) {
        if constexpr (std::is_same_v<R, request::SetClipboardSharing> ||
                      std::is_same_v<R, request::SetHopSettings> ||
                      std::is_same_v<R, request::SetPortalChoice> ||
                      std::is_same_v<R, request::SetFavourite> ||
                      std::is_same_v<R, request::EditPalettes> ||
                      std::is_same_v<R, request::SetPortalStyle> ||
                      std::is_same_v<R, request::ResetPortalStyle> ||
                      std::is_same_v<R, request::SetTopology> ||
                      std::is_same_v<R, request::ResizeScreen> ||
                      std::is_same_v<R, request::ResetScreenSize> ||
                      std::is_same_v<R, request::ForgetScreen> ||
                      std::is_same_v<R, request::MoveNode> ||
                      std::is_same_v<R, request::RemoveMember>)
          return Effect::writes_replica;
        else if constexpr (std::is_same_v<R, request::Ping> ||
                           std::is_same_v<R, request::Subscribe> ||
                           std::is_same_v<R, request::GetStatus> ||
                           std::is_same_v<R, request::GetNodeConfig> ||
                           std::is_same_v<R, request::GetMeshSettings> ||
                           std::is_same_v<R, request::GetPortalProgram> ||
                           std::is_same_v<R, request::GetTopology> ||
                           std::is_same_v<R, request::SetCrossingPreview> ||
                           std::is_same_v<R, request::ListMembers> ||
                           std::is_same_v<R, request::ListJoinRequests> ||
                           std::is_same_v<R, request::ListDiscoveredNodes> ||
                           std::is_same_v<R, request::OpenJoinRequest> ||
                           std::is_same_v<R, request::RequestElevation> ||
                           std::is_same_v<R, request::GrantElevation> ||
                           std::is_same_v<R, request::GrantAuthorizedElevation> ||
                           std::is_same_v<R, request::DropElevation> ||
                           std::is_same_v<R, request::GetNetworkAccess>)
          return Effect::reads;
        else
          return Effect::changes;
      },
      r);
}

// ---- the branches, one per kind (the connection's own kinds share one)

template <class R>
concept ConnectionKind =
    std::is_same_v<R, request::Subscribe> || std::is_same_v<R, request::SetCrossingPreview> ||
    std::is_same_v<R, request::RequestElevation> || std::is_same_v<R, request::GrantElevation> ||
    std::is_same_v<R, request::GrantAuthorizedElevation> ||
    std::is_same_v<R, request::DropElevation>;

template <ConnectionKind R>
asio::awaitable<NodeResponse> branch(State, R, IpcFailureCode) {
  co_return error(IpcFailureCode::other, std::string(texts::connection_request));
}

template <class R>
concept ArrangementKind = std::is_same_v<R, request::SetTopology> ||
    std::is_same_v<R, request::ArrangeScreen> || std::is_same_v<R, request::ResizeScreen> ||
    std::is_same_v<R, request::ResetScreenSize> || std::is_same_v<R, request::MoveNode>;

template <ArrangementKind R>
asio::awaitable<NodeResponse> branch(State s, R r, IpcFailureCode code) {
  auto handling = arrangement_requests::handle(*s, r);
  auto handled = co_await std::move(handling);
  co_return ok_or(code, handled);
}

asio::awaitable<NodeResponse> branch(State, request::Ping, IpcFailureCode) {
  co_return payload::Pong{};
}

asio::awaitable<NodeResponse> branch(State s, request::GetStatus, IpcFailureCode) {
  auto reading = status(s);
  auto current = co_await std::move(reading);
  co_return payload::Status{std::move(current)};
}

asio::awaitable<NodeResponse> branch(State s, request::GetTopology, IpcFailureCode) {
  co_return payload::Topology{topology(*s)};
}

asio::awaitable<NodeResponse> branch(State s, request::ForgetScreen r, IpcFailureCode) {
  auto forgotten = forget_screen(*s, r.screen);
  if (!forgotten) co_return error(std::move(forgotten.error()));
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> branch(State s, request::StartMesh, IpcFailureCode) {
  auto starting = lifecycle::start_mesh(s);
  co_return co_await std::move(starting);
}

asio::awaitable<NodeResponse> branch(State s, request::StopMesh, IpcFailureCode) {
  auto stopping = lifecycle::stop_mesh(s);
  co_return co_await std::move(stopping);
}

asio::awaitable<NodeResponse> branch(State s, request::ListMembers, IpcFailureCode) {
  auto reading = members(s);
  auto listed = co_await std::move(reading);
  co_return payload::Members{std::move(listed)};
}

asio::awaitable<NodeResponse> branch(State s, request::RemoveMember r, IpcFailureCode code) {
  co_return replica_ok_or(code, s->replica->remove_member(r.node));
}

asio::awaitable<NodeResponse> branch(State s, request::LeaveMesh, IpcFailureCode) {
  auto leaving = lifecycle::leave_mesh(s);
  co_return co_await std::move(leaving);
}

asio::awaitable<NodeResponse> branch(State s, request::RemoveNode, IpcFailureCode) {
  auto removing = lifecycle::remove_node(s);
  co_return co_await std::move(removing);
}

asio::awaitable<NodeResponse> branch_of(State s, ipc::IpcRequest request, IpcFailureCode code) {
  auto running = std::visit(
      [&](auto& r) -> asio::awaitable<NodeResponse> { return branch(s, std::move(r), code); },
      request);
  co_return co_await std::move(running);
}

}  // namespace

ipc::IpcFailureCode failure_code(const ipc::IpcRequest& request) {
  if (std::holds_alternative<request::RemoveMember>(request) ||
      std::holds_alternative<request::LeaveMesh>(request) ||
      std::holds_alternative<request::RemoveNode>(request))
    return IpcFailureCode::removal_failed;
  return IpcFailureCode::other;
}

asio::awaitable<NodeResponse> dispatch(State state, ipc::IpcRequest request) {
  const IpcFailureCode code = failure_code(request);
  const Effect effect = effect_of(request);
  if (effect != Effect::reads && state->removed) co_return lifecycle::removed_failure();
  if (effect != Effect::writes_replica) {
    auto running = branch_of(state, std::move(request), code);
    co_return co_await std::move(running);
  }
  // Replica writes are serialised with the removal: one in progress finishes before it begins,
  // and none begins after it.
  auto gate_locking = state->removal_gate.lock();
  auto gate = co_await std::move(gate_locking);
  if (state->removed) co_return lifecycle::removed_failure();
  auto running = branch_of(state, std::move(request), code);
  co_return co_await std::move(running);
}

asio::awaitable<NodeResponse> handle_connection_request(State state, ipc::IpcRequest request) {
  const Effect effect = effect_of(request);
  NodeResponse response = payload::Ok{};
  // A lock left poisoned by a failed task ends this request's work, not its answer: the client
  // learns which lock it was instead of waiting for a reply that never comes.
  try {
    auto dispatching = dispatch(state, std::move(request));
    auto dispatched = co_await std::move(dispatching);
    response = std::move(dispatched);
  } catch (const base::sync::PoisonedLock& poisoned) {
    response = error(IpcFailureCode::other, poisoned.what());
  }
  // After every request, whatever it was: the firewall rule follows the configuration it may have
  // changed, and subscribers are told to look again at what the request and the reconcile may
  // have changed. A reader changes nothing, so a Ping costs no subscriber anything.
  ipc::server::Parts changed =
      effect == Effect::reads ? ipc::server::Parts() : ipc::server::Parts::all();
  try {
    const auto host = network_host(state);
    auto reconciling = network_access::reconcile_applied(*host, false);
    const bool applied = co_await std::move(reconciling);
    if (applied) changed = changed.with(ipc::server::Part::NetworkAccess);
  } catch (const base::sync::PoisonedLock&) {
    // Nothing to reconcile against; the answer stands.
  }
  if (!changed.empty())
    state->changes.modify([&](ipc::server::PartMarks& marks) { marks.mark(changed); });
  co_return response;
}

}  // namespace requests

}  // namespace quillmere::service
