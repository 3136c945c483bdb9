#pragma once
// The Node's side of joining a Mesh: the address a user typed, join requests shown on this Node's
// desktop, this Node's Screens placed on the Layout canvas, and the state of this Node's own join.

#include <asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/joining.hpp"
#include "quillmere/mesh/joining_types.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/displays.hpp"
#include "quillmere/platform/desktop.hpp"

namespace quillmere::node {

inline constexpr std::uint16_t default_join_port = 9240;
inline constexpr std::string_view invalid_join_address =
    "Enter a valid hostname or IP address and optional port";

// What a typed join address is: one IP socket address, or a host name (as typed, a trailing dot
// kept) and a port that are looked up when the Node dials.
struct JoinAddress {
  std::variant<base::SocketAddr, mesh::JoinAddress> address;
  bool operator==(const JoinAddress&) const = default;

  // The target the connection manager dials.
  mesh::JoinTarget target() const;
};

// Reads the text a user typed: an IP socket address, a bare or bracketed IP address, or a host
// name with an optional port (default 9240); white space around it is ignored. Every refusal has
// the one text invalid_join_address.
[[nodiscard]] std::expected<JoinAddress, std::string> parse_join_address(std::string_view text);

namespace join {

inline constexpr std::string_view target = "quillmere_core::mesh::node::join";

// Has the desktop show one join request (a blocking call, run on `blocking`), logging the outcome
// without the request's token.
asio::awaitable<void> show_join_request(asio::any_io_executor blocking,
                                        std::shared_ptr<platform::Desktop> desktop,
                                        mesh::PendingJoin request);

// Places this Node's Screens on the Layout canvas; a failure is logged.
void place_own_screens(mesh::Replica& replica, std::string_view own_node_id);

// The task that puts this Node's Screens on the Layout canvas at start: it reads this Node's
// displays, records them as soon as the Node may write them (alone, or caught up with a member;
// `caught_up` counts the members caught up with), and places the Screens. Failures are logged.
base::async::Task spawn_placement_task(const asio::any_io_executor& executor, NodeContext context,
                                       std::shared_ptr<platform::Displays> displays,
                                       base::async::WatchReceiver<std::uint64_t> caught_up);

// The task through which every join request waiting for approval is shown once.
base::async::Task start_notices(
    const asio::any_io_executor& executor, asio::any_io_executor blocking,
    std::shared_ptr<platform::Desktop> desktop,
    base::async::WatchReceiver<std::vector<mesh::PendingJoin>> requests);

}  // namespace join

// A copy of the state of this Node's own outgoing join.
mesh::JoinStatus join_state(const base::async::WatchReceiver<mesh::JoinStatus>& watched);

}  // namespace quillmere::node
