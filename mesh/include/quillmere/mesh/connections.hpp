#pragma once
// The connection manager: the one task of a running Node that owns every Mesh link. It takes the
// connections other Nodes open, the links its dial and accept tasks authenticate, keeps exactly
// one live session per member, routes what arrives (register synchronisation stays inside, the
// rest goes to the Node as MeshEvents), forwards the replica's changes to the members, drops
// Nodes that stop being members, re-dials lost members, and closes everything with "Node stopped"
// when the Node stops.
//
// Other parts reach it only through `Connections`: the command channel, the shared `Links` and
// `ConnectionInfo` tables, the watches it publishes and the stream of MeshEvents.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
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
#include "quillmere/mesh/connections_handshake.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/joining_types.hpp"
#include "quillmere/mesh/links.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::mesh {

namespace targets {
inline constexpr std::string_view manager = "quillmere_core::mesh::connections::manager";
inline constexpr std::string_view dialing = "quillmere_core::mesh::connections::manager::dialing";
inline constexpr std::string_view joins = "quillmere_core::mesh::connections::manager::joins";
inline constexpr std::string_view handshake = "quillmere_core::mesh::connections::handshake";
}  // namespace targets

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

// ---- events from the manager's own tasks

namespace link_event {
struct Linked {
  AuthenticatedLink link;
};
// Sent by every dial task as its last act: the member's addresses that reached this Node.
struct SelfAddresses {
  std::string peer;
  std::vector<SocketAddr> addresses;
};
struct Message {
  std::uint64_t link;
  std::string from;
  PeerMessage message;
};
struct Copy {
  std::uint64_t link;
  std::string from;
  messages::Copy copy;
};
struct Closed {
  std::uint64_t link;
  std::string node;
  std::string reason;
};
// A join request from a computer that is not a member yet, as the accepting handshake read it.
struct JoinRequest {
  handshake::JoinRequestArrived arrival;
};
}  // namespace link_event

using LinkEvent = std::variant<link_event::Linked, link_event::SelfAddresses, link_event::Message,
                               link_event::Copy, link_event::Closed, link_event::JoinProgress,
                               link_event::JoinEnded, link_event::JoinRequest,
                               link_event::JoinWithdrawn, link_event::JoinLinkReady>;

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
  messages::Copy copy;
};
// A member (or this Node itself) asks this Node to place one of its Screens.
struct Request {
  std::string from;
  std::uint64_t request;
  messages::ArrangeRequest arrangement;
};
}  // namespace mesh_event

using MeshEvent = std::variant<mesh_event::Message, mesh_event::Connected, mesh_event::Joined,
                               mesh_event::Disconnected, mesh_event::Copy, mesh_event::Request>;

// ---- commands

// A one-shot reply slot: the manager answers at most once; a slot dropped unanswered reads as
// closed, which callers report as "The Node stopped".
template <class T>
using ReplySlot = async::BoundedSender<T>;
template <class T>
std::pair<ReplySlot<T>, async::Receiver<T>> reply_slot() {
  return async::bounded_channel<T>(1);
}

inline constexpr std::string_view node_stopped_text = "The Node stopped";

using ArrangeResult = std::expected<messages::ArrangeOutcome, std::string>;

namespace command {
// Have `target` apply an arrangement; the reply is its outcome or "{} is not connected".
struct Request {
  std::string target;
  messages::ArrangeRequest arrangement;  // its request id is assigned by the manager
  ReplySlot<ArrangeResult> reply;
};
struct Respond {
  std::string requester;
  std::uint64_t request;
  messages::ArrangeOutcome outcome;
};
// Leave the Mesh: the others learn it, every link closes with "Left the Mesh" and this Node
// forms a Mesh of its own; the failure of leaving is its text.
struct LeaveMesh {
  ReplySlot<std::expected<void, std::string>> reply;
};
// Switch LAN discovery on with this backend factory, or off without one.
struct SetDiscovery {
  std::shared_ptr<MdnsBackendFactory> factory;
  ReplySlot<std::expected<void, std::string>> reply;
};
// Test hook (never reachable from a user's or a peer's request): refuse (and end) that Node's
// links, or let it be dialed again at once.
struct BlockLink {
  std::string node;
  bool blocked;
  ReplySlot<bool> reply;
};
}  // namespace command

struct ManagerCommand {
  std::variant<command::Request, command::Respond, command::LeaveMesh, command::JoinMesh,
               command::CancelJoin, command::SetDiscovery, command::BlockLink, command::DecideJoin>
      body;
};

// The Node runtime's way to the links. A poisoned "links lock" reads as "no link" here: the
// manager task that owns the tables ends on it by itself.
class MeshLinks {
 public:
  MeshLinks(std::shared_ptr<Links> links, async::Sender<ManagerCommand> commands);

  bool is_connected(std::string_view node) const;
  void send_copy(std::string_view node, messages::Copy copy) const;
  bool send_to(std::string_view node, PeerMessage message) const;
  void broadcast(const PeerMessage& message) const;
  // Queues the reply to a member's arrangement request with the manager, without waiting.
  void respond(std::string requester, std::uint64_t request,
               messages::ArrangeOutcome outcome) const;

 private:
  std::shared_ptr<Links> links_;
  mutable async::Sender<ManagerCommand> commands_;
};

// ---- this computer's addresses

// The interface IP addresses of this computer (ports are ignored).
using InterfaceAddresses = std::function<std::vector<SocketAddr>()>;
// Every address of every interface, from the system.
std::vector<SocketAddr> system_interface_addresses();

// An IPv4-mapped IPv6 address as the IPv4 address it maps; anything else unchanged.
SocketAddr unmapped(const SocketAddr& address);

class LocalAddresses {
 public:
  LocalAddresses(InterfaceAddresses provider, std::uint16_t listen_port);

  // This computer's addresses with the listen port.
  std::vector<SocketAddr> current() const;
  // The list without every address that reaches this Node, in order; when nothing remains of a
  // list that was not empty: "{} is this computer. Enter the address of another computer in the
  // Mesh." naming its first address.
  std::expected<std::vector<SocketAddr>, std::string> exclude_own(
      std::vector<SocketAddr> list) const;

  std::uint16_t listen_port() const { return port_; }
  std::vector<SocketAddr> interface_ips() const;

 private:
  InterfaceAddresses provider_;
  std::uint16_t port_;
};

// True when dialing `address` would reach this Node: its port is the listen port and its IP is
// unspecified, a loopback address or one of `interface_ips` of the same family.
bool reaches_this_node(const SocketAddr& address, std::uint16_t listen_port,
                       const std::vector<SocketAddr>& interface_ips);

// ---- the manager

struct ManagerStart {
  asio::any_io_executor executor;
  std::shared_ptr<transport::Endpoint> endpoint;
  endpoint::Fingerprint fingerprint;  // of this Node's certificate
  SocketAddr listen;                  // the endpoint's bound address
  std::shared_ptr<Replica> replica;
  InterfaceAddresses interface_addresses;                    // empty: the system's
  clock::Duration join_timeout = std::chrono::seconds(120);  // the lifetime of a join request
  std::shared_ptr<MdnsBackendFactory> discovery = nullptr;   // none: LAN discovery stays off
  // Resolves typed join addresses; empty: the system resolver.
  std::function<asio::awaitable<std::expected<std::vector<SocketAddr>, std::string>>(std::string,
                                                                                     std::uint16_t)>
      resolver = {};
};

class Connections {
 public:
  Connections(Connections&&) noexcept = default;
  Connections& operator=(Connections&&) noexcept = default;
  ~Connections();

  async::Sender<ManagerCommand> commands;
  std::shared_ptr<Links> links;
  std::shared_ptr<ConnectionInfo> info;
  // The NodeIds with a live session, in byte order.
  async::WatchReceiver<std::set<std::string>> connected;
  // Rises each time the final batch of a member's answer to this Node's digest was merged.
  async::WatchReceiver<std::uint64_t> caught_up;
  async::Receiver<MeshEvent> events;
  // The status of this Node's own join, and the join requests waiting for approval in id order.
  async::WatchReceiver<JoinStatus> join_status;
  async::WatchReceiver<std::vector<PendingJoin>> join_requests;
  // The Nodes LAN discovery found, and whether it runs.
  async::WatchReceiver<DiscoveredNodes> discovered;

  // Approves or rejects a pending join request; "The Node stopped" once the manager is gone.
  asio::awaitable<std::expected<void, JoinFailure>> request(std::uint64_t join_request,
                                                            bool approve) const;

  MeshLinks mesh_links() const { return MeshLinks(links, commands); }

  // Stops the manager and waits until it closed every link and ended.
  asio::awaitable<void> shutdown();

 private:
  friend class ConnectionManager;
  Connections(async::Sender<ManagerCommand> commands, std::shared_ptr<Links> links,
              std::shared_ptr<ConnectionInfo> info,
              async::WatchReceiver<std::set<std::string>> connected,
              async::WatchReceiver<std::uint64_t> caught_up, async::Receiver<MeshEvent> events,
              async::WatchReceiver<JoinStatus> join_status,
              async::WatchReceiver<std::vector<PendingJoin>> join_requests,
              async::WatchReceiver<DiscoveredNodes> discovered, async::Sender<bool> stop,
              async::Task task);

  std::optional<async::Sender<bool>> stop_;
  async::Task task_;
};

class ConnectionManager {
 public:
  // Starts the manager task; never fails.
  static Connections start(ManagerStart start);

  // Sends a BlockLink command and waits for the reply.
  static asio::awaitable<bool> block_link(const Connections& connections, std::string node,
                                          bool blocked);
  // Sends a Request command and waits for the outcome.
  static asio::awaitable<ArrangeResult> request(const Connections& connections, std::string target,
                                                messages::ArrangeRequest arrangement);
  // Sends JoinMesh and waits until the member answered (the code) or the join failed.
  static asio::awaitable<std::expected<JoinWaiting, JoinFailure>> join_mesh(
      const Connections& connections, JoinTarget target);
  static asio::awaitable<bool> cancel_join(const Connections& connections);
  static asio::awaitable<std::expected<void, std::string>> leave_mesh(
      const Connections& connections);
  static asio::awaitable<std::expected<void, std::string>> set_discovery(
      const Connections& connections, std::shared_ptr<MdnsBackendFactory> factory);
};

}  // namespace quillmere::mesh
