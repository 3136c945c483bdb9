#pragma once
// The commands the Connections handle sends to the connection manager task.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "joining/join_events.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/sync/named_mutex.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::mesh {

// A one-shot reply slot: the manager answers at most once; a slot dropped unanswered reads as
// closed, which callers report as "The Node stopped".
template <class T>
using ReplySlot = base::async::BoundedSender<T>;
template <class T>
std::pair<ReplySlot<T>, base::async::Receiver<T>> reply_slot() {
  return base::async::bounded_channel<T>(1);
}

namespace command {
// Have `target` apply an arrangement; the reply is its outcome or "{} is not connected".
struct Request {
  std::string target;
  protocol::messages::ArrangeRequest arrangement;  // its request id is assigned by the manager
  ReplySlot<ArrangeResult> reply;
};
struct Respond {
  std::string requester;
  std::uint64_t request;
  protocol::messages::ArrangeOutcome outcome;
};
// Leave the Mesh: the others learn it, every link closes with "Left the Mesh" and this Node
// forms a Mesh of its own.
struct LeaveMesh {
  ReplySlot<std::expected<void, ConnectionsError>> reply;
};
// Switch LAN discovery on with this backend factory, or off without one.
struct SetDiscovery {
  std::shared_ptr<MdnsBackendFactory> factory;
  ReplySlot<std::expected<void, ConnectionsError>> reply;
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

// What the Connections handle and MeshLinks share with the manager task: the sending end of the
// command channel, and the failure that ended the manager while it ran (set before the task ends).
struct ManagerShared {
  explicit ManagerShared(base::async::Sender<ManagerCommand> sender)
      : commands(std::move(sender)) {}
  base::async::Sender<ManagerCommand> commands;
  std::mutex mutex;
  std::optional<base::sync::LockError> failure;
};

}  // namespace quillmere::mesh
