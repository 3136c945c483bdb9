#include "lifecycle.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "quillmere/base/log.hpp"
#include "quillmere/base/storage.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/ipc/helpers.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/service/removal.hpp"
#include "quillmere/service/requests.hpp"
#include "quillmere/service/state.hpp"
#include "quillmere/service/status.hpp"

namespace quillmere::service::lifecycle {
namespace {

namespace payload = ipc::payload;
using ipc::IpcFailureCode;
using ipc::NodeResponse;

NodeResponse error(IpcFailureCode code, std::string detail) {
  return payload::Error{ipc::IpcFailure{code, std::move(detail)}};
}

// Sends the leave command to the running Node and waits for its answer.
asio::awaitable<std::expected<void, std::string>> leave(const node::RunningNode& node) {
  if (!node.connections) co_return std::unexpected(std::string(mesh::node_stopped_text));
  auto leaving = node::LeaveRequest::request(*node.connections);
  co_return co_await std::move(leaving);
}

}  // namespace

// Not a failed removal: the removal succeeded, and every later change is refused for that reason,
// which the Configurator shows as it is.
NodeResponse removed_failure() {
  return error(IpcFailureCode::other, std::string(texts::node_removed));
}

asio::awaitable<NodeResponse> start_mesh(std::shared_ptr<ServiceState> state) {
  // An arrangement in progress finishes first.
  auto refreshing = refresh_displays(state);
  co_await std::move(refreshing);
  auto starting = start_node(state);
  auto started = co_await std::move(starting);
  if (!started) co_return error(IpcFailureCode::other, std::move(started.error()));
  // Only a Node that runs lets go of the marker: a failed start leaves it stopped across
  // restarts, as it was.
  std::error_code ec;
  std::filesystem::remove(state->data_dir / node_stopped_marker, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    co_return error(IpcFailureCode::other,
                    fmt::format(fmt::runtime(texts::could_not_enable_start), ec.message()));
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> stop_mesh(std::shared_ptr<ServiceState> state) {
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (state->removed) co_return removed_failure();
  auto stopping = stop_node(*slot);
  co_await std::move(stopping);
  {
    auto reason_locking = state->stop_reason.lock();
    auto reason = co_await std::move(reason_locking);
    reason->reset();
  }
  // Through the stored-file writer: a link or a folder in the marker's place is refused, never
  // followed.
  if (auto marked = base::storage::write_atomically(state->data_dir / node_stopped_marker,
                                                    std::string_view());
      !marked)
    co_return error(IpcFailureCode::other, fmt::format(fmt::runtime(texts::could_not_save_stop),
                                                       base::storage::text(marked.error())));
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> leave_mesh(std::shared_ptr<ServiceState> state) {
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (state->removed) co_return removed_failure();
  if (!*slot) co_return error(IpcFailureCode::removal_failed, std::string(texts::start_to_leave));
  auto leaving = leave(**slot);
  auto left = co_await std::move(leaving);
  if (!left) co_return error(IpcFailureCode::removal_failed, std::move(left.error()));
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> remove_node(std::shared_ptr<ServiceState> state) {
  {
    // From here no request changes anything; a replica write in progress finishes first.
    auto gate_locking = state->removal_gate.lock();
    auto gate = co_await std::move(gate_locking);
    if (state->removed.exchange(true)) co_return removed_failure();
  }
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  // The Mesh is told of the leave while the Node still runs: once stopped, it could tell no one.
  if (*slot) {
    auto leaving = leave(**slot);
    auto left = co_await std::move(leaving);
    if (!left)
      base::log::warn(removal_target, texts::could_not_leave,
                      {base::log::field("error", left.error())});
  } else {
    base::log::warn(removal_target, texts::removing_stopped);
  }
  state->shutting_down = true;
  std::optional<base::async::Task> update;
  {
    auto task = state->update_task.lock();
    if (!task) throw base::sync::PoisonedLock(task.error());
    update = std::exchange(**task, std::nullopt);
  }
  if (update) {
    update->abort();
    auto joining = update->join();
    co_await std::move(joining);
  }
  auto stopping = stop_node(*slot);
  co_await std::move(stopping);
  if (auto forgotten = forget_node_files(state->data_dir); !forgotten)
    co_return error(IpcFailureCode::removal_failed, std::move(forgotten.error()));
  base::log::info(removal_target, texts::removed);
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> cancel_join(std::shared_ptr<ServiceState> state) {
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (!*slot || !(*slot)->connections) co_return payload::Ok{};
  auto cancelling = (*slot)->connections->cancel_join();
  const bool answered = co_await std::move(cancelling);
  if (!answered)
    co_return error(IpcFailureCode::mesh_stopped, std::string(mesh::node_stopped_text));
  co_return payload::Ok{};
}

asio::awaitable<NodeResponse> open_join_request(std::shared_ptr<ServiceState> state,
                                                ipc::request::OpenJoinRequest request) {
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  const auto now = base::clock::Clock::now();
  if (!*slot || !(*slot)->connections) co_return payload::OpenedJoinRequest{std::nullopt};
  for (const mesh::PendingJoin& pending : (*slot)->connections->join_requests.peek()) {
    // The token is compared in constant time; an expired request does not end the search.
    if (pending.id == request.id && ipc::constant_time_eq(pending.token, request.token) &&
        pending.deadline > now)
      co_return payload::OpenedJoinRequest{join_request_status(pending, now)};
  }
  co_return payload::OpenedJoinRequest{std::nullopt};
}

}  // namespace quillmere::service::lifecycle
