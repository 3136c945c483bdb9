#pragma once
// Sending to members: every Mesh message the input-source side emits leaves through the sender
// record, never through a link directly, together with the two reachability tests that decide
// whether a member may take Focus.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/mesh/connections.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::node {

using protocol::messages::PeerMessage;

// The links to the other members, as the Node runtime uses them. Sending queues and never waits.
class MemberLinks {
 public:
  virtual ~MemberLinks() = default;
  // True when the member has a link whose connection has not closed.
  virtual bool is_connected(std::string_view node) const = 0;
  // True when the message was queued on the member's link.
  virtual bool send_to(std::string_view node, PeerMessage message) const = 0;
  // Queues a copy on every link.
  virtual void broadcast(const PeerMessage& message) const = 0;
  // The members that have a link, in byte order.
  virtual std::vector<std::string> connected_nodes() const = 0;
  // Hands a Copy to the member's clipboard stream; dropped when the member has no link. The Copy
  // is shared, not copied, while it is sent.
  virtual void send_copy(std::string_view node,
                         std::shared_ptr<const protocol::messages::Copy> copy) const = 0;
};

// The connection manager's links.
std::shared_ptr<const MemberLinks> member_links(mesh::MeshLinks links);

// The sender record of the input-source state.
struct Sender {
  std::string own_node_id;
  std::shared_ptr<const MemberLinks> links;
  // The members that reported that they cannot accept inserted input.
  std::set<std::string, std::less<>> cannot_insert;

  // Queues the message on the member's link; a message to this Node itself is dropped. True when
  // it was queued (most callers need not look: a message to an unlinked member is lost).
  bool send_to_node(std::string_view node, PeerMessage message) const;
  // A copy on every link; this Node never sends to itself.
  void broadcast(const PeerMessage& message) const;
  // This Node, or a member with a live link.
  bool is_reachable(std::string_view node) const;
  // This Node, or a connected member that has not reported that it cannot insert.
  bool can_take_focus(std::string_view node) const;
};

// Answers a member's FocusQuery: its epoch and Input source echoed, with the pointer's Screen
// and position when this Node knows them for that lease.
void send_focus_report(const Sender& sender, std::string_view member, std::uint64_t epoch,
                       std::string input_source,
                       std::optional<protocol::messages::ScreenPoint> pointer);

}  // namespace quillmere::node
