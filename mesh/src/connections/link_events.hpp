#pragma once
// What the connection manager's own tasks (accepting, dialing, link readers, Copy forwarders and
// the join tasks) report to the manager, on one channel.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "connections/handshake.hpp"
#include "joining/join_events.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::mesh {

using protocol::messages::PeerMessage;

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

}  // namespace quillmere::mesh
