#pragma once
// Joining another Mesh, as the rest of the Node sees it: the lifetime of a join request, how typed
// addresses are resolved, and the notice that shows a waiting request to the console user. The
// flow itself runs inside the connection manager (joining/join_flow.hpp, private to this library);
// its commands are members of `Connections`.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/joining_types.hpp"

namespace quillmere::mesh {

using namespace std::chrono_literals;

inline constexpr base::clock::Duration standard_join_timeout = 120s;

// The lifetime in whole milliseconds, saturating.
std::uint64_t lifetime_ms(base::clock::Duration lifetime);

// Why a typed host gave no addresses.
struct ResolveError {
  enum class Kind : std::uint8_t {
    NotFound,     // the lookup answered with a failure (subject: the lookup's own text)
    LookupEnded,  // the lookup's worker went away without an answer
  };
  Kind kind = Kind::NotFound;
  std::string subject;

  std::string text() const;
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

// Resolves a typed host and port to socket addresses.
using Resolver =
    std::function<asio::awaitable<std::expected<std::vector<base::SocketAddr>, ResolveError>>(
        std::string host, std::uint16_t port)>;
// The system resolver, run on a worker thread so the caller's executor never blocks.
Resolver system_resolver();

// ---- the join notification

// Shows the notice of one waiting request to the console user; the failure text when it could
// not. The request travels by value, since the notifier is a coroutine that outlives the call.
using JoinNotifier = std::function<asio::awaitable<std::expected<void, std::string>>(PendingJoin)>;

namespace join {
// Has the notifier show one request, logging the outcome.
asio::awaitable<void> show_join_request(PendingJoin pending, JoinNotifier notifier);
// Shows every request of the list once, one at a time, until the list's watch closes.
asio::awaitable<void> notify_join_requests(
    base::async::WatchReceiver<std::vector<PendingJoin>> requests, JoinNotifier notifier);
}  // namespace join

}  // namespace quillmere::mesh
