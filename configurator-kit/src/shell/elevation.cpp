// Unlocking a pipe connection with a one-time nonce handed to an elevated copy of the Configurator.

#include "quillmere/configurator_kit/elevation.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <system_error>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/configurator_kit/elevated_child.hpp"

namespace quillmere::configurator_kit {

namespace {

using namespace std::chrono_literals;

// The child's own bound on connecting and granting together.
constexpr base::clock::Duration child_limit = 5s;

constexpr std::int32_t code(ElevationExitCode c) { return static_cast<std::int32_t>(c); }

bool defined(std::int32_t exit_code) {
  switch (exit_code) {
    case 0:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
      return true;
    default:
      return false;
  }
}

IpcFailure failure_of(std::string c) { return IpcFailure{std::move(c), ""}; }

asio::awaitable<bool> caller_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Connecting, granting and disposing, as one operation for the child's time limit.
asio::awaitable<LinkResult<std::int32_t>> connect_and_grant(std::string pipe_name,
                                                            std::string nonce) {
  auto connecting = NodeConnection::connect_async(std::move(pipe_name), [](const NodeEvent&) {});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  std::shared_ptr<NodeConnection> connection = std::move(*connected);
  auto granting = ElevationHelper::grant_async(*connection, std::move(nonce));
  auto granted = co_await std::move(granting);
  // Disposed in a task of its own, so that a cancelled grant still closes the pipe and ends the
  // reader.
  auto executor = co_await asio::this_coro::executor;
  base::async::Task disposing =
      base::async::spawn(executor, "quillmere::configurator_kit::elevation",
                         [connection]() { return connection->dispose_async(); });
  try {
    auto joining = disposing.join();
    co_await std::move(joining);
  } catch (const std::system_error&) {
  }
  co_return granted;
}

}  // namespace

// The nonce crosses an elevated process's command line: only its exact form (32 hex digits) is
// taken, so nothing else can ride along with it.
bool ElevationHelper::is_nonce(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::int32_t> ElevationHelper::try_run(std::span<const std::string> arguments) {
  if (arguments.empty() || arguments.front() != elevate_session) return std::nullopt;
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      run_async(std::vector<std::string>(arguments.begin(), arguments.end()), resolve_pipe_name()),
      asio::use_future);
  io.run();
  return done.get();
}

asio::awaitable<std::int32_t> ElevationHelper::run_async(std::vector<std::string> arguments,
                                                         std::string pipe_name) {
  if (arguments.size() != 2 || arguments[0] != elevate_session || !is_nonce(arguments[1]))
    co_return code(ElevationExitCode::BadArguments);
  auto working = connect_and_grant(std::move(pipe_name), arguments[1]);
  auto limited = base::async::within(child_limit, std::move(working));
  std::optional<LinkResult<std::int32_t>> result;
  try {
    auto got = co_await std::move(limited);
    result = std::move(got);
  } catch (const std::system_error&) {
    // Both the work and the limit were cancelled: the caller's cancellation.
  }
  auto asking = caller_cancelled();
  const bool cancelled = co_await std::move(asking);
  if (cancelled) co_return code(ElevationExitCode::Cancelled);
  if (!result) co_return code(ElevationExitCode::NodeUnreachable);
  if (!*result) {
    if (result->error().kind == LinkError::Kind::InvalidData)
      co_return code(ElevationExitCode::Refused);
    co_return code(ElevationExitCode::NodeUnreachable);
  }
  co_return **result;
}

asio::awaitable<LinkResult<NonceAnswer>> ElevationHelper::request_nonce_async(
    NodeConnection& connection) {
  auto asking = connection.request_async(ipc::RequestKind::RequestElevation, std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (answer->failure) co_return NonceAnswer{std::nullopt, answer->failure};
  if (answer->type == "ElevationNonce" && answer->data) {
    if (const std::string* nonce = answer->data->as_string(); nonce && is_nonce(*nonce))
      co_return NonceAnswer{*nonce, std::nullopt};
  }
  co_return NonceAnswer{std::nullopt, failure_of("unexpected_response")};
}

asio::awaitable<LinkResult<std::int32_t>> ElevationHelper::grant_async(
    NodeConnection& connection, std::optional<std::string> nonce) {
  auto granting =
      connection.request_async(ipc::RequestKind::GrantElevation, Requests::text(std::move(nonce)));
  auto answer = co_await std::move(granting);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return answer->is_ok() ? code(ElevationExitCode::Granted) : code(ElevationExitCode::Refused);
}

asio::awaitable<std::int32_t> ElevationHelper::launch_async(ElevationSystem& system,
                                                            std::string nonce) {
  if (!is_nonce(nonce)) co_return code(ElevationExitCode::BadArguments);
  std::string line = std::string(elevate_session) + " " + nonce;
  auto running = ElevatedChild::run_async(system, std::move(line), {}, false);
  std::optional<ChildResult> result;
  try {
    auto got = co_await std::move(running);
    result = std::move(got);
  } catch (const std::system_error&) {
    co_return code(ElevationExitCode::Cancelled);
  }
  if (result->launch) {
    co_return result->launch->code == InstallErrorCode::Cancelled
        ? code(ElevationExitCode::Cancelled)
        : code(ElevationExitCode::LaunchFailed);
  }
  co_return defined(result->exit_code) ? result->exit_code : code(ElevationExitCode::LaunchFailed);
}

ElevationLauncher ElevationHelper::launcher(ElevationSystem& system) {
  return [&system](std::string nonce) { return launch_async(system, std::move(nonce)); };
}

asio::awaitable<LinkResult<std::optional<IpcFailure>>> ElevationHelper::acquire_async(
    NodeConnection& connection, std::string pipe_name, bool already_elevated,
    ElevationLauncher launcher) {
  auto asking = request_nonce_async(connection);
  auto asked = co_await std::move(asking);
  if (!asked) {
    if (asked.error().kind == LinkError::Kind::InvalidData)
      co_return failure_of("unexpected_response");
    co_return std::unexpected(std::move(asked).error());
  }
  if (!asked->nonce) co_return asked->failure;
  std::int32_t exit_code = 0;
  if (already_elevated) {
    auto granting = run_async({std::string(elevate_session), *asked->nonce}, std::move(pipe_name));
    exit_code = co_await std::move(granting);
  } else {
    auto launching = launcher(*asked->nonce);
    exit_code = co_await std::move(launching);
  }
  switch (exit_code) {
    case 0:
      co_return std::nullopt;
    case 50:
    case 53:
      co_return failure_of("elevation_refused");
    case 51:
      co_return failure_of("not_connected");
    default:
      co_return failure_of("elevation_launch_failed");
  }
}

}  // namespace quillmere::configurator_kit
