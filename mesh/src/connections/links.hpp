#pragma once
// The live links of this Node to the other members: the shared table `Links` (one entry per
// member, behind the "links lock"), the table of connection details `ConnectionInfo` (behind the
// "connection info lock"), the outgoing queue of a link and the Copy carrier of a link.
//
// Everything that talks to other Nodes sends its messages here; messages of one link leave in the
// order they were sent and a sender never waits (see LinkOutput).

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/base/sync/named_mutex.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::mesh {

using protocol::messages::PeerMessage;

inline constexpr std::string_view links_lock_name = "links lock";
inline constexpr std::string_view connection_info_lock_name = "connection info lock";

// Asks the writer to deliver what was queued before it, end the stream and close the connection
// with code 0 and this reason.
struct CloseLink {
  std::string reason;
};
// The part of a message's frame the stream did not take when its sender wrote it.
struct UnsentBytes {
  std::vector<std::uint8_t> bytes;
};
using OutgoingItem = std::variant<PeerMessage, CloseLink, UnsentBytes>;

// The outgoing side of one link: its message stream and the queue its writer task drains. A
// sender writes its message onto the stream itself, on its own thread, when the writer holds
// nothing: that spares the hand-off to the writer task for the common case of a message that
// finds the stream free (a Pointer, say). Otherwise the message joins the queue, and so does
// whatever the stream did not take at once; messages leave in the order they were sent either
// way. The stream is written either by a sender under the lock while nothing is queued or by the
// writer while it holds queued items, never by both.
class LinkOutput {
 public:
  LinkOutput(std::shared_ptr<transport::SendStream> stream,
             base::async::Sender<OutgoingItem> queue);
  LinkOutput(const LinkOutput&) = delete;
  LinkOutput& operator=(const LinkOutput&) = delete;

  // True when the message was written or queued; false once the link is closing or its writer
  // has ended.
  bool send(PeerMessage message);
  // As send, for a message already encoded as a whole frame (length prefix included), so that
  // one encoding serves every link a message goes to.
  bool send_frame(std::span<const std::uint8_t> frame);
  // Queues the close behind everything sent before; later sends give false.
  void close(std::string reason);

  // For the writer task: the stream, and that it has written `items` of the queued items.
  transport::SendStream& stream() { return *stream_; }
  void written(std::size_t items);

 private:
  bool queue(OutgoingItem item);  // lock held

  std::mutex mutex_;
  std::shared_ptr<transport::SendStream> stream_;
  base::async::Sender<OutgoingItem> queue_;
  std::size_t unwritten_ = 0;  // queued items the writer has not written yet
  bool closing_ = false;
};

// The Copy carrier of one link: Copies handed to it go out on unidirectional streams of their
// own; Copies the member sends arrive on the incoming channel (capacity 4) that
// spawn_link_relay returns. It is started only for an admitted link, so nothing a peer sends on
// such streams is read before the peer is known to be a member.
class LinkRelay {
 public:
  static constexpr std::size_t incoming_capacity = 4;

  LinkRelay(base::async::Sender<std::shared_ptr<const protocol::messages::Copy>> outgoing,
            base::async::Task sender, base::async::Task receiver);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  // Queues the Copy for the member; dropped when the relay has ended.
  void send(std::shared_ptr<const protocol::messages::Copy> copy);

 private:
  base::async::Sender<std::shared_ptr<const protocol::messages::Copy>> outgoing_;
  base::async::Task sender_;
  base::async::Task receiver_;
};

struct SpawnedRelay {
  std::shared_ptr<LinkRelay> relay;
  base::async::Receiver<protocol::messages::Copy> incoming;
};

// Starts the two Copy tasks of a link on `connection`.
SpawnedRelay spawn_link_relay(const asio::any_io_executor& executor,
                              std::shared_ptr<transport::Connection> connection);

struct LinkEntry {
  std::shared_ptr<transport::Connection> connection;
  std::shared_ptr<LinkOutput> output;
  std::shared_ptr<LinkRelay> relay;
};

template <class T>
using LockResult = std::expected<T, base::sync::LockError>;

// NodeId -> link entry, at most one entry per NodeId. Every operation holds the lock only for the
// table operation and never waits while holding it.
class Links {
 public:
  Links();

  // True when the Node has an entry whose connection has no close reason yet.
  LockResult<bool> is_connected(std::string_view node);
  // True when the message was written or queued on that Node's link.
  LockResult<bool> send_to(std::string_view node, PeerMessage message);
  // As send_to, for a message already encoded as a whole frame (LinkOutput::send_frame).
  LockResult<bool> send_frame_to(std::string_view node, std::span<const std::uint8_t> frame);
  // Queues a copy of the message on every link; closed queues are skipped.
  LockResult<void> broadcast(const PeerMessage& message);
  LockResult<std::vector<std::string>> connected_nodes();
  // Hands the Copy to that Node's relay; dropped when there is no entry.
  LockResult<void> send_copy(std::string_view node,
                             std::shared_ptr<const protocol::messages::Copy> copy);

  // For the connection manager.
  LockResult<bool> contains(std::string_view node);
  LockResult<void> insert(std::string node, LinkEntry entry);
  LockResult<std::optional<LinkEntry>> remove(std::string_view node);
  LockResult<void> clear();

 private:
  // The output of that Node's link, or null when it has none.
  LockResult<std::shared_ptr<LinkOutput>> output_of(std::string_view node);
  base::sync::NamedMutex<std::map<std::string, LinkEntry, std::less<>>> table_;
};

// What the manager knows of a link's connection.
struct ConnectionRecord {
  std::string node;
  std::string dialed_by;
  base::SocketAddr remote;
  friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};

class ConnectionInfo {
 public:
  ConnectionInfo();

  LockResult<std::optional<ConnectionRecord>> get(std::string_view node);
  LockResult<void> insert(ConnectionRecord record);
  LockResult<void> remove(std::string_view node);
  LockResult<void> clear();
  LockResult<std::vector<ConnectionRecord>> records();

 private:
  base::sync::NamedMutex<std::map<std::string, ConnectionRecord, std::less<>>> table_;
};

}  // namespace quillmere::mesh
