#pragma once
// Unlocking a pipe connection: the Configurator asks the service for a one-time nonce on its own
// connection, starts an elevated copy of itself with "--elevate-session <nonce>", and that copy
// presents the nonce on a connection of its own. The service then treats the asking connection as
// elevated and says so with an Elevation event. The elevated copy's exit code is its only report.
//
// Cancellation follows asio: cancelling the awaiting coroutine is the caller's cancellation.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/configurator_kit/connection.hpp"

namespace quillmere::configurator_kit {

class ElevationSystem;

// The elevated child's exit code, and what a launcher reports.
enum class ElevationExitCode : std::int32_t {
  Granted = 0,           // the service accepted the nonce
  Refused = 50,          // the service answered GrantElevation otherwise, or undecodably
  NodeUnreachable = 51,  // no pipe, a lost pipe, a refused pipe, or more than 5 s
  BadArguments = 52,     // not exactly "--elevate-session" and one nonce
  Cancelled = 53,        // the wait was cancelled, or the user declined the approval prompt
  LaunchFailed = 54,     // the child did not start, or ended with an undefined code
};

// Starts the elevated child that grants the nonce and waits for it; its exit code (one of
// ElevationExitCode's values). Cancelling the awaiting coroutine ends the wait with 53.
using ElevationLauncher = std::function<asio::awaitable<std::int32_t>(std::string nonce)>;

// A nonce, or why there is none; exactly one is set.
struct NonceAnswer {
  std::optional<std::string> nonce;
  std::optional<IpcFailure> failure;
};

struct ElevationHelper {
  static constexpr std::string_view elevate_session = "--elevate-session";

  // Exactly 32 ASCII hexadecimal digits, either case.
  static bool is_nonce(std::string_view text);

  // The sub-command entry, tried first by the program: none unless the first argument (after the
  // program's own name) is "--elevate-session"; else the child's exit code, after the child's
  // work has run to its end on this thread.
  static std::optional<std::int32_t> try_run(std::span<const std::string> arguments);

  // The elevated child's work: 52 for a wrong command line, else open a connection (all of it
  // bounded by 5 s), present the nonce and answer 0 or 50; 51 when the pipe failed or the limit
  // passed, 53 when the caller cancelled.
  static asio::awaitable<std::int32_t> run_async(std::vector<std::string> arguments,
                                                 std::string pipe_name);

  // RequestElevation on the connection: the nonce of an "ElevationNonce" answer whose data is a
  // nonce; the answer's failure; else "unexpected_response" with an empty detail. Failures of the
  // connection itself are the error.
  static asio::awaitable<LinkResult<NonceAnswer>> request_nonce_async(NodeConnection& connection);

  // GrantElevation with the nonce (JSON null for none): 0 when answered Ok, 50 otherwise.
  static asio::awaitable<LinkResult<std::int32_t>> grant_async(NodeConnection& connection,
                                                               std::optional<std::string> nonce);

  // The launcher of the real program: starts this program elevated through the system layer with
  // "--elevate-session <nonce>" and maps what happened to an ElevationExitCode value: 52 for a
  // malformed nonce (nothing starts), 53 when the user declined (1223) or the wait was cancelled,
  // 54 for another launch failure or an undefined exit code. A cancelled wait leaves the child
  // running.
  static asio::awaitable<std::int32_t> launch_async(ElevationSystem& system, std::string nonce);
  // launch_async as a launcher; the system must outlive it.
  static ElevationLauncher launcher(ElevationSystem& system);

  // A nonce and its grant in one call, for callers without a Node store; it does not wait for the
  // Elevation event. An elevated caller grants from a second connection of its own. None is
  // granted; 50 and 53 give "elevation_refused", 51 "not_connected", anything else
  // "elevation_launch_failed"; an undecodable answer "unexpected_response" (empty details).
  static asio::awaitable<LinkResult<std::optional<IpcFailure>>> acquire_async(
      NodeConnection& connection, std::string pipe_name, bool already_elevated,
      ElevationLauncher launcher);
};

}  // namespace quillmere::configurator_kit
