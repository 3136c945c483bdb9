#pragma once
// The connection manager: the one task of a running Node that owns every Mesh link. It takes the
// connections other Nodes open, the links its dial and accept tasks authenticate, keeps exactly
// one live session per member, routes what arrives (register synchronisation stays inside, the
// rest goes to the Node as MeshEvents), forwards the replica's changes to the members, drops
// Nodes that stop being members, re-dials lost members, and closes everything with "Node stopped"
// when the Node stops.
//
// Other parts reach it only through `Connections`: its commands, the watches it publishes, the
// stream of MeshEvents and `MeshLinks`. The shared `Links` and `ConnectionInfo` tables (private to
// this library, in connections/links.hpp) are the manager's; tests look into them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/joining.hpp"
#include "quillmere/mesh/joining_types.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::mesh {

using protocol::messages::PeerMessage;

class Links;
class ConnectionInfo;
struct ManagerShared;

inline constexpr std::string_view node_stopped_reason = "Node stopped";
inline constexpr std::string_view session_ended_reason = "Session ended";
inline constexpr std::string_view duplicate_reason = "Duplicate connection";
inline constexpr std::string_view removed_reason = "Removed from the Mesh";
inline constexpr std::string_view left_reason = "Left the Mesh";
inline constexpr std::string_view not_a_member_reason = "Not a member of this Mesh";
inline constexpr std::string_view blocked_reason = "Test link blocked";
inline constexpr std::string_view could_not_send_reason = "Could not send";

// QUIC application close codes on Mesh connections.
inline constexpr std::uint64_t close_ordinary = 0;
inline constexpr std::uint64_t close_refused = 1;

// The smaller of two NodeIds as bytes, a proper prefix first.
bool node_id_less(std::string_view a, std::string_view b);

// ---- events to the Node

namespace mesh_event {
struct Message {
  std::string from;
  PeerMessage message;
};
struct Connected {
  std::string node;
};
// This Node took over the Mesh of the member that admitted it.
struct Joined {};
struct Disconnected {
  std::string node;
};
struct Copy {
  std::string from;
  protocol::messages::Copy copy;
};
// A member (or this Node itself) asks this Node to place one of its Screens.
struct Request {
  std::string from;
  std::uint64_t request;
  protocol::messages::ArrangeRequest arrangement;
};
}  // namespace mesh_event

using MeshEvent = std::variant<mesh_event::Message, mesh_event::Connected, mesh_event::Joined,
                               mesh_event::Disconnected, mesh_event::Copy, mesh_event::Request>;

// What the clipboard relay of the Node takes from the links, apart from the other MeshEvents.
// Copies come from the members' clipboard streams through a channel of copies_capacity, so a
// member that sends Copies faster than the Node takes them is held back at its streams (each
// link's reader also waits on its own channel of LinkRelay::incoming_capacity).
struct ClipboardChannels {
  static constexpr std::size_t copies_capacity = 4;
  base::async::Receiver<mesh_event::Copy> copies;
  // The clipboard messages (Reserved8, CopyNotice, CopyOwner) and every link that came up; the
  // Node's other MeshEvents never carry these messages.
  base::async::Receiver<MeshEvent> events;
};

inline constexpr std::string_view node_stopped_text = "The Node stopped";

// Why something asked of the connection manager failed; text() is what callers show.
struct ConnectionsError {
  enum class Kind : std::uint8_t {
    NodeStopped,          // "The Node stopped": the manager has ended
    NotConnected,         // "{} is not connected" (subject: the NodeId)
    CouldNotLeave,        // the replica could not leave the Mesh (subject: its failure's text)
    DiscoveryNotStarted,  // LAN discovery could not start (subject: the backend's failure)
    FailedWhileRunning,   // a poisoned table lock ended the manager (subject: the lock's failure)
  };
  Kind kind = Kind::NodeStopped;
  std::string subject;

  std::string text() const;
  friend bool operator==(const ConnectionsError&, const ConnectionsError&) = default;
};

using ArrangeResult = std::expected<protocol::messages::ArrangeOutcome, ConnectionsError>;

// The Node runtime's way to the links. A poisoned "links lock" reads as "no link" here: the
// manager task that owns the tables ends on it by itself.
class MeshLinks {
 public:
  bool is_connected(std::string_view node) const;
  void send_copy(std::string_view node, protocol::messages::Copy copy) const;
  // The same for a Copy shared with its sender, which is not copied while it is sent.
  void send_copy(std::string_view node, std::shared_ptr<const protocol::messages::Copy> copy) const;
  bool send_to(std::string_view node, PeerMessage message) const;
  void broadcast(const PeerMessage& message) const;
  // The Nodes that have a link, in byte order.
  std::vector<std::string> connected_nodes() const;
  // Queues the reply to a member's arrangement request with the manager, without waiting.
  void respond(std::string requester, std::uint64_t request,
               protocol::messages::ArrangeOutcome outcome) const;

 private:
  friend class Connections;
  MeshLinks(std::shared_ptr<Links> links, std::shared_ptr<ManagerShared> shared);

  std::shared_ptr<Links> links_;
  std::shared_ptr<ManagerShared> shared_;
};

// ---- this computer's addresses

// The interface IP addresses of this computer (ports are ignored). The system's list comes from
// the Node, which owns the platform; the mesh only uses what it is given.
using InterfaceAddresses = std::function<std::vector<base::SocketAddr>()>;

// ---- the manager

struct ManagerStart {
  asio::any_io_executor executor;
  std::shared_ptr<transport::Endpoint> endpoint;
  transport::endpoint::Fingerprint fingerprint;  // of this Node's certificate
  base::SocketAddr listen;                       // the endpoint's bound address
  std::shared_ptr<Replica> replica;
  InterfaceAddresses interface_addresses;  // empty: none (loopback still reaches this Node)
  base::clock::Duration join_timeout = std::chrono::seconds(120);  // the lifetime of a join request
  std::shared_ptr<MdnsBackendFactory> discovery = nullptr;         // none: LAN discovery stays off
  Resolver resolver = {};  // resolves typed join addresses; empty: the system resolver
};

// The handle of a running connection manager. Its commands wait for the manager's answer; once
// the manager is gone they fail with "The Node stopped" (or read as false). Starting never fails;
// a manager that failed while running closes its links and ends, and shutdown() reports why.
class Connections {
 public:
  Connections(Connections&&) noexcept = default;
  Connections& operator=(Connections&&) noexcept = default;
  ~Connections();

  std::shared_ptr<Links> links;
  std::shared_ptr<ConnectionInfo> info;
  // The NodeIds with a live session, in byte order.
  base::async::WatchReceiver<std::set<std::string>> connected;
  // Rises each time the final batch of a member's answer to this Node's digest was merged.
  base::async::WatchReceiver<std::uint64_t> caught_up;
  base::async::Receiver<MeshEvent> events;
  ClipboardChannels clipboard;
  // The status of this Node's own join, and the join requests waiting for approval in id order.
  base::async::WatchReceiver<JoinStatus> join_status;
  base::async::WatchReceiver<std::vector<PendingJoin>> join_requests;
  // The Nodes LAN discovery found, and whether it runs.
  base::async::WatchReceiver<DiscoveredNodes> discovered;

  // Has `target` apply an arrangement and waits for its outcome, or "{} is not connected".
  asio::awaitable<ArrangeResult> request(std::string target,
                                         protocol::messages::ArrangeRequest arrangement) const;
  // Approves or rejects a pending join request.
  asio::awaitable<std::expected<void, JoinFailure>> request(std::uint64_t join_request,
                                                            bool approve) const;
  // Asks to join another Mesh and waits until the member answered (the code) or the join failed.
  asio::awaitable<std::expected<JoinWaiting, JoinFailure>> join_mesh(JoinTarget target) const;
  asio::awaitable<bool> cancel_join() const;
  // Leaves the Mesh: the others learn it, every link closes with "Left the Mesh" and this Node
  // forms a Mesh of its own.
  asio::awaitable<std::expected<void, ConnectionsError>> leave_mesh() const;
  // Switches LAN discovery on with this backend factory, or off without one.
  asio::awaitable<std::expected<void, ConnectionsError>> set_discovery(
      std::shared_ptr<MdnsBackendFactory> factory) const;
  // Test hook (never reachable from a user's or a peer's request): refuses (and ends) that
  // Node's links, or lets it be dialed again at once.
  asio::awaitable<bool> block_link(std::string node, bool blocked) const;

  MeshLinks mesh_links() const { return MeshLinks(links, shared_); }

  // Stops the manager and waits until it closed every link and ended; FailedWhileRunning when it
  // had already ended on a failure.
  asio::awaitable<std::expected<void, ConnectionsError>> shutdown();

 private:
  friend class ConnectionManager;
  Connections(std::shared_ptr<ManagerShared> shared, std::shared_ptr<Links> links,
              std::shared_ptr<ConnectionInfo> info,
              base::async::WatchReceiver<std::set<std::string>> connected,
              base::async::WatchReceiver<std::uint64_t> caught_up,
              base::async::Receiver<MeshEvent> events, ClipboardChannels clipboard,
              base::async::WatchReceiver<JoinStatus> join_status,
              base::async::WatchReceiver<std::vector<PendingJoin>> join_requests,
              base::async::WatchReceiver<DiscoveredNodes> discovered,
              base::async::Sender<bool> stop, base::async::Task task);

  std::shared_ptr<ManagerShared> shared_;
  std::optional<base::async::Sender<bool>> stop_;
  base::async::Task task_;
};

class ConnectionManager {
 public:
  // Starts the manager task; never fails.
  static Connections start(ManagerStart start);
};

}  // namespace quillmere::mesh
