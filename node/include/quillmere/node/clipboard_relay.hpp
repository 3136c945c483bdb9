#pragma once
// The Mesh side of the Clipboard relay: Copies are numbered (a per-Node logical clock, the owner's
// NodeId breaking ties), every member is told which Copy is the newest this Node knows
// (CopyOwner), relayed Copies are written into the local clipboard only when they are newer than
// everything this Node has, and the current Copy goes to the Node that takes Focus next. The
// clipboard itself is only reached through the clipboard thread's commands.
//
// The relay task runs ClipboardRelay on the Node's runtime: it takes the clipboard thread's
// reports, the Copies and clipboard messages the connection manager hands over, the links that
// come up, the Focus Node the input-source task publishes and the Group's clipboard policy.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/domain/clipboard.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/node/clipboard.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/node/sending.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::node {

// Which Copy: counter 0 is none. The larger counter is newer; on equal counters the larger owner
// NodeId (byte order, a proper prefix first).
struct CopyId {
  std::uint64_t counter = 0;
  std::string owner;
  bool operator==(const CopyId&) const = default;
};
bool is_newer(const CopyId& a, const CopyId& b);

// The last outcome of the relay, for the Node's status; none until there is one.
using ClipboardOutcomeWatch = base::async::Watch<std::optional<domain::ClipboardOutcome>>;

class ClipboardRelay {
 public:
  ClipboardRelay(std::string own_node_id, clipboard::CommandSender commands,
                 base::async::WatchReceiver<protocol::registers::ClipboardPolicy> policy,
                 ClipboardOutcomeWatch outcome);

  // One report of the clipboard thread.
  void on_event(clipboard::ClipboardStep event, const MemberLinks& links);
  // A member's CopyOwner.
  void on_offer(std::string_view member, std::uint64_t counter, std::string owner);
  // A Copy relayed by a member.
  void on_copy(protocol::messages::Copy copy);
  void member_connected(std::string_view member, const MemberLinks& links);
  void focus_changed(std::string_view focused);
  // The policy reader has a value not yet seen.
  void policy_changed(const MemberLinks& links);

  std::optional<domain::ClipboardOutcome> outcome() const { return outcome_.get(); }
  const CopyId& current() const { return current_; }

 private:
  // A relayed Copy handed to the clipboard thread, until its answer names its request.
  struct Queued {
    CopyId id;
    std::uint64_t request = 0;
    std::shared_ptr<const protocol::messages::Copy> record;
  };

  protocol::registers::ClipboardPolicy policy() const { return policy_.peek(); }
  void announce(const MemberLinks& links) const;
  // True when nothing more is to be done for `node`.
  bool deliver(std::string_view node, const MemberLinks& links);
  void deliver_pending(const MemberLinks& links);
  void take_local(std::optional<protocol::messages::Copy> record, const MemberLinks& links);
  void set_outcome(std::optional<domain::ClipboardOutcome> outcome);
  // Removes the queued Copy of that request from the queue; none when none is queued.
  std::optional<Queued> take_queued(std::uint64_t request);

  std::string own_;
  clipboard::CommandSender commands_;
  std::deque<Queued> queue_;
  std::optional<std::string> focused_;
  CopyId current_;  // counter 0: none
  // Shared with the links that send it and the clipboard thread that writes it.
  std::shared_ptr<const protocol::messages::Copy> record_;
  std::optional<std::string> pending_;
  base::async::WatchReceiver<protocol::registers::ClipboardPolicy> policy_;
  ClipboardOutcomeWatch outcome_;
  std::map<std::string, CopyId, std::less<>> offers_;
  std::uint64_t highest_ = 0;
  std::uint64_t requests_ = 0;  // the last request given to an Incoming
};

namespace clipboard {

// Messages 8 (consumed without effect), 9 (the member could not write this Node's Copy) and 30
// (an offer); false for every other kind.
bool apply_clipboard_message(ClipboardRelay& relay, ClipboardOutcomeWatch& outcome,
                             std::string_view member,
                             const protocol::messages::PeerMessage& message);

struct RelayInputs {
  base::async::Receiver<ClipboardStep> reports;
  base::async::Receiver<mesh::mesh_event::Copy> copies;
  base::async::Receiver<mesh::MeshEvent> events;  // clipboard messages and links that came up
  // The input-source status: the Focus Node it names.
  base::async::WatchReceiver<InputSourceStatus> status;
  // The Group's policy: each change is handed to the clipboard thread, then to the relay.
  base::async::WatchReceiver<protocol::registers::ClipboardPolicy> policy;
  std::shared_ptr<PolicyState> policy_state;
};

// Runs the relay until the clipboard thread or the connection manager is gone.
base::async::Task start_relay(const asio::any_io_executor& executor,
                              std::unique_ptr<ClipboardRelay> relay, ClipboardOutcomeWatch outcome,
                              std::shared_ptr<const MemberLinks> links, RelayInputs inputs);

}  // namespace clipboard
}  // namespace quillmere::node
