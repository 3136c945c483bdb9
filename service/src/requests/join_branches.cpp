#include "branches.hpp"
#include "lifecycle.hpp"
#include "quillmere/node/join.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/state.hpp"
#include "quillmere/service/status.hpp"

namespace quillmere::service::requests::branches {

asio::awaitable<NodeResponse> joined(State s, mesh::JoinTarget target) {
  auto joining = join(std::move(s), std::move(target));
  auto outcome = co_await std::move(joining);
  if (!outcome) co_return error(std::move(outcome.error()));
  co_return payload::Join{std::move(*outcome)};
}

asio::awaitable<NodeResponse> decided(State s, std::uint64_t id, bool approve) {
  auto deciding = decide_join(std::move(s), id, approve);
  auto outcome = co_await std::move(deciding);
  if (!outcome) co_return error(std::move(outcome.error()));
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> branch(State s, request::JoinMesh r, IpcFailureCode) {
  auto parsed = node::parse_join_address(r.address.value_or(std::string()));
  if (!parsed) co_return error(IpcFailureCode::invalid_address, std::move(parsed.error()));
  auto joining = joined(std::move(s), parsed->target());
  co_return co_await std::move(joining);
}

asio::awaitable<NodeResponse> branch(State s, request::JoinDiscoveredNode r, IpcFailureCode) {
  auto joining = joined(std::move(s), mesh::DiscoveredTarget{std::move(r.node)});
  co_return co_await std::move(joining);
}

asio::awaitable<NodeResponse> branch(State s, request::CancelJoin, IpcFailureCode) {
  auto cancelling = lifecycle::cancel_join(s);
  co_return co_await std::move(cancelling);
}

asio::awaitable<NodeResponse> branch(State s, request::ListJoinRequests, IpcFailureCode) {
  auto reading = join_requests(s);
  auto listed = co_await std::move(reading);
  co_return payload::JoinRequests{std::move(listed)};
}

asio::awaitable<NodeResponse> branch(State s, request::ApproveJoin r, IpcFailureCode) {
  auto deciding = decided(std::move(s), r.request, true);
  co_return co_await std::move(deciding);
}

asio::awaitable<NodeResponse> branch(State s, request::RejectJoin r, IpcFailureCode) {
  auto deciding = decided(std::move(s), r.request, false);
  co_return co_await std::move(deciding);
}

asio::awaitable<NodeResponse> branch(State s, request::ListDiscoveredNodes, IpcFailureCode) {
  auto reading = discovered_nodes(s);
  auto listed = co_await std::move(reading);
  co_return payload::DiscoveredNodes{std::move(listed)};
}

asio::awaitable<NodeResponse> branch(State s, request::OpenJoinRequest r, IpcFailureCode) {
  auto opening = lifecycle::open_join_request(s, std::move(r));
  co_return co_await std::move(opening);
}

}  // namespace quillmere::service::requests::branches
