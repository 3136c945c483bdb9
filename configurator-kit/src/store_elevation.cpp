// The steps of one elevation change against the Node, each under its time limit: the nonce and
// the elevated launch, or the drop, and then the Elevation event that confirms it.

#include <asio/experimental/awaitable_operators.hpp>
#include <system_error>

#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "store_shared.hpp"

namespace quillmere::configurator_kit {

asio::awaitable<NodeStore::ElevationResult> NodeStore::elevation_steps_async(
    std::shared_ptr<ElevationChange> change, ElevationLauncher launcher) {
  using namespace asio::experimental::awaitable_operators;
  // What a failed step of the connection gives.
  auto failed = [](const LinkError& e) -> std::optional<IpcFailure> {
    if (e.kind == LinkError::Kind::InvalidData) return unexpected_elevation_reply();
    if (e.kind == LinkError::Kind::Cancelled) return std::nullopt;
    return elevation_node_unavailable();
  };
  NodeConnection& connection = *change->connection;
  if (!change->was_elevated) {
    auto requesting = ElevationHelper::request_nonce_async(connection);
    auto limited = base::async::within(elevation_answer_limit, std::move(requesting));
    auto asked = co_await std::move(limited);
    if (!asked) co_return ElevationResult{false, elevation_node_unavailable()};
    if (!*asked) {
      const auto failure = failed(asked->error());
      if (!failure) throw std::system_error(asio::error::operation_aborted);
      co_return ElevationResult{false, failure};
    }
    if (!(*asked)->nonce) co_return ElevationResult{false, (*asked)->failure};
    {
      std::lock_guard lock(lock_);
      if (connection_ != change->connection || change->connection->closed())
        co_return ElevationResult{false, elevation_node_unavailable()};
    }
    auto launching = launcher(*(*asked)->nonce);
    const std::int32_t exit_code = co_await std::move(launching);
    switch (exit_code) {
      case 0:
        break;
      case 50:
        co_return ElevationResult{false, IpcFailure{"elevation_refused", ""}};
      case 51:
        co_return ElevationResult{false, elevation_node_unavailable()};
      case 53:
        co_return ElevationResult{false, std::nullopt};
      default:
        co_return ElevationResult{false, IpcFailure{"elevation_launch_failed", ""}};
    }
  } else {
    auto dropping = connection.request_async(ipc::RequestKind::DropElevation, std::nullopt);
    auto limited = base::async::within(elevation_answer_limit, std::move(dropping));
    auto answer = co_await std::move(limited);
    if (!answer) co_return ElevationResult{false, elevation_node_unavailable()};
    if (!*answer) {
      const auto failure = failed(answer->error());
      if (!failure) throw std::system_error(asio::error::operation_aborted);
      co_return ElevationResult{false, failure};
    }
    if (!(*answer)->is_ok())
      co_return ElevationResult{false, (*answer)->failure.value_or(unexpected_elevation_reply())};
  }
  // The confirmation: the Elevation event, or the end of the connection.
  auto signalled = change->signal.wait();
  auto ended = change->connection->reader().join();
  auto racing = std::move(signalled) || std::move(ended);
  auto limited = base::async::within(elevation_answer_limit, std::move(racing));
  auto which = co_await std::move(limited);
  if (!which) co_return ElevationResult{false, elevation_node_unavailable()};
  if (which->index() == 0) co_return ElevationResult{true, std::nullopt};
  co_return ElevationResult{false, elevation_node_unavailable()};
}

}  // namespace quillmere::configurator_kit
