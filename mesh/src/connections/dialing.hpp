#pragma once
// Dialing members: the back-off rhythm, the record of addresses that lead back to this Node, and
// the dial task that tries a member's addresses one after another.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connections/link_events.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::mesh::dialing {

using namespace std::chrono_literals;

inline constexpr base::clock::Duration first_delay = 300ms;
inline constexpr base::clock::Duration longest_delay = 5s;
// How long the Node with the larger NodeId leaves an unlinked member to dial it first.
inline constexpr base::clock::Duration larger_id_wait = 3s;
inline constexpr base::clock::Duration connect_limit = 10s;
inline constexpr base::clock::Duration handshake_limit = 10s;

inline constexpr std::string_view dialed_itself_reason = "This Node dialed itself";

struct DialBackoff {
  base::clock::TimePoint next;
  base::clock::Duration delay;
  friend bool operator==(const DialBackoff&, const DialBackoff&) = default;
};

// 300 ms for a member without back-off, else twice the old delay up to 5 s; next = now + delay.
DialBackoff advance_backoff(const std::optional<DialBackoff>& previous, base::clock::TimePoint now);

struct SelfAddressRecord {
  std::vector<base::SocketAddr> addresses;  // the member's address list the record belongs to
  std::set<base::SocketAddr> reaching;      // of those, the ones that reached this Node itself
};

struct DialTask {
  std::string member;
  std::vector<base::SocketAddr> addresses;
  std::string own_node_id;
  transport::endpoint::Fingerprint own_fingerprint;
  std::shared_ptr<Replica> replica;
  std::shared_ptr<transport::Endpoint> endpoint;
  base::async::Sender<LinkEvent> events;
};

// Tries the addresses in order until one yields an admitted link (sent as Linked), then always
// sends SelfAddresses with the addresses that reached this Node itself.
asio::awaitable<void> dial(DialTask task);

}  // namespace quillmere::mesh::dialing
