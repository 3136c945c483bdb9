// The Node store's session unlock: one elevation change at a time, and the protected actions
// that wait for it (its steps against the Node are in store_elevation.cpp).

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "store_shared.hpp"

namespace quillmere::configurator_kit {

using namespace store_detail;

namespace {

asio::awaitable<bool> cancelled_now() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<std::optional<IpcFailure>> NodeStore::change_elevation_async(
    ElevationLauncher launcher, bool unlock_only) {
  auto asking = cancelled_now();
  const bool cancelled = co_await std::move(asking);
  std::shared_ptr<ElevationChange> change;
  {
    std::lock_guard lock(lock_);
    if (change_ || !connection_ || cancelled) co_return std::nullopt;
    if (unlock_only && elevated_locked()) co_return std::nullopt;
    change = std::make_shared<ElevationChange>(connection_, elevated_locked());
    change_ = change;
  }
  auto completing = complete_elevation_change_async(change, std::move(launcher));
  co_await std::move(completing);
  auto waiting = change->completion.wait();
  ElevationChange::Outcome outcome = co_await std::move(waiting);
  if (outcome.error) std::rethrow_exception(outcome.error);
  std::lock_guard lock(lock_);
  if (change->joined) co_return std::nullopt;
  co_return outcome.result.failure;
}

asio::awaitable<void> NodeStore::complete_elevation_change_async(
    std::shared_ptr<ElevationChange> change, ElevationLauncher launcher) {
  raise_changed();
  ElevationChange::Outcome outcome;
  try {
    auto requesting = request_elevation_change_async(change, std::move(launcher));
    auto got = co_await std::move(requesting);
    outcome.result = std::move(got);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  {
    std::lock_guard lock(lock_);
    if (change_ == change) change_.reset();
    change->completion.complete(std::move(outcome));
  }
  raise_changed();
}

asio::awaitable<NodeStore::ElevationResult> NodeStore::request_elevation_change_async(
    std::shared_ptr<ElevationChange> change, ElevationLauncher launcher) {
  std::optional<ElevationResult> result;
  bool aborted = false;
  try {
    auto stepping = elevation_steps_async(std::move(change), std::move(launcher));
    auto got = co_await std::move(stepping);
    result = std::move(got);
  } catch (const std::system_error&) {
    aborted = true;
  } catch (const asio::multiple_exceptions&) {
    aborted = true;
  }
  if (result) co_return std::move(*result);
  (void)aborted;
  // A wait that was cancelled: by the caller (no failure) or by a 5-second limit.
  auto asking = cancelled_now();
  const bool cancelled = co_await std::move(asking);
  if (cancelled) co_return ElevationResult{false, std::nullopt};
  co_return ElevationResult{false, elevation_node_unavailable()};
}
bool NodeStore::can_run(std::int64_t generation, const std::shared_ptr<NodeConnection>& connection,
                        const MayRun& may_run, bool cancelled) const {
  if (cancelled || !may_run()) return false;
  std::lock_guard lock(lock_);
  return protected_generation_ == generation && connection_ == connection &&
         !connection->closed() && elevated_locked() && !(change_ && change_->was_elevated);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::run_protected_async(
    ElevationLauncher launcher, MayRun may_run, ProtectedAction action,
    std::optional<Confirmation> confirmation) {
  auto asking = cancelled_now();
  const bool cancelled = co_await std::move(asking);
  if (cancelled || !may_run()) co_return std::nullopt;
  std::shared_ptr<NodeConnection> connection;
  std::shared_ptr<ElevationChange> change;
  bool started = false;
  std::int64_t generation = 0;
  {
    std::lock_guard lock(lock_);
    if (!connection_ || connection_->closed()) co_return std::nullopt;
    if (change_ && change_->was_elevated) co_return std::nullopt;
    connection = connection_;
    if (change_ && change_->connection != connection) co_return std::nullopt;
    generation = ++protected_generation_;
    if (!change_ && !elevated_locked()) {
      change_ = std::make_shared<ElevationChange>(connection, false);
      started = true;
    }
    change = change_;
    if (change) change->joined = true;
  }
  if (change) {
    base::async::Task completing;
    if (started) {
      completing = base::async::spawn(executor_, std::string(target),
                                      [this, change, launcher = std::move(launcher)]() {
                                        return complete_elevation_change_async(change, launcher);
                                      });
    }
    std::optional<ElevationChange::Outcome> outcome;
    try {
      auto waiting = change->completion.wait();
      auto got = co_await std::move(waiting);
      outcome = std::move(got);
    } catch (const std::system_error&) {
      // Cancelled: a change this call started goes with it.
      if (completing.valid()) completing.abort();
      co_return std::nullopt;
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
    {
      std::lock_guard lock(lock_);
      if (protected_generation_ != generation) co_return std::nullopt;
    }
    if (!outcome->result.confirmed) co_return outcome->result.failure;
  }
  auto checking = cancelled_now();
  bool now_cancelled = co_await std::move(checking);
  if (!can_run(generation, connection, may_run, now_cancelled)) co_return std::nullopt;
  if (confirmation) {
    auto asking_user = (*confirmation)();
    const bool confirmed = co_await std::move(asking_user);
    if (!confirmed) co_return std::nullopt;
    auto again = cancelled_now();
    now_cancelled = co_await std::move(again);
    if (!can_run(generation, connection, may_run, now_cancelled)) co_return std::nullopt;
  }
  auto acting = action();
  co_await std::move(acting);
  co_return std::nullopt;
}

}  // namespace quillmere::configurator_kit
