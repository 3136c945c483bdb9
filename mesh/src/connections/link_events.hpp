#pragma once
// What the connection manager's own tasks (accepting, dialing, link readers, Copy forwarders and
// the join tasks) report to the manager, on one channel, and the route of what a link's reader
// reads.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "connections/handshake.hpp"
#include "joining/join_events.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::mesh {

using protocol::messages::PeerMessage;

// Who takes a message a member sent on its link: the connection manager (the hello, register
// synchronisation, arrangement requests and replies), the Node's clipboard relay or the Node.
enum class Destination : std::uint8_t { Manager, Clipboard, Node };
Destination destination(const PeerMessage& message);

class LinkRoute;

namespace link_event {
struct Linked {
  AuthenticatedLink link;
};
// Sent by every dial task as its last act: the member's addresses that reached this Node.
struct SelfAddresses {
  std::string peer;
  std::vector<base::SocketAddr> addresses;
};
struct Message {
  std::uint64_t link;
  std::string from;
  PeerMessage message;
  std::shared_ptr<LinkRoute> route;  // told when the manager has handled the message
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

using LinkEvent =
    std::variant<link_event::Linked, link_event::SelfAddresses, link_event::Message,
                 link_event::Closed, link_event::JoinProgress, link_event::JoinEnded,
                 link_event::JoinRequest, link_event::JoinWithdrawn, link_event::JoinLinkReady>;

// How the reader of one link hands on what it reads. A message for the Node (a Pointer, the
// input and lease messages) goes straight from the reader to the Node's events, without a stop in
// the manager, unless that would put it out of order: while a message of the link is still with
// the manager (a Registers the Node must see merged first, say), before the manager has announced
// the link (Connected) and after it has ended or replaced it (Disconnected), what the link brings
// goes through the manager, which handles it in order and drops what a stale link brought.
class LinkRoute : public std::enable_shared_from_this<LinkRoute> {
 public:
  LinkRoute(std::uint64_t link, std::string peer, base::async::Sender<MeshEvent> node,
            base::async::Sender<MeshEvent> clipboard);

  // The reader's hand-over; false when the manager has stopped.
  bool hand_on(PeerMessage message, base::async::Sender<LinkEvent>& manager);
  // The manager has handled one of the messages it was handed.
  void handled();
  // The manager has announced the link: its messages may now go straight to the Node.
  void admit();
  // The link is no longer the member's: nothing it brings reaches the Node after `last` (the
  // manager's last event about it, such as Disconnected), which runs under the route's lock.
  void end(const std::function<void()>& last = {});

 private:
  std::mutex mutex_;
  const std::uint64_t link_;
  const std::string peer_;
  base::async::Sender<MeshEvent> node_;
  base::async::Sender<MeshEvent> clipboard_;
  std::size_t with_manager_ = 0;
  bool admitted_ = false;
  bool ended_ = false;
};

}  // namespace quillmere::mesh
