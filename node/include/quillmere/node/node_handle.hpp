#pragma once
// The running Node's command channel, as the service reaches it: unbounded, so a send fails only
// once the Node task is gone; each command carries a one-shot reply slot, and a slot dropped
// unanswered reads as closed ("The Node stopped").

#include <expected>
#include <variant>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/mesh/joining_types.hpp"

namespace quillmere::node {

// What a join command answers: the outgoing join's state, or the failure for the pipe.
using JoinReply = std::expected<mesh::JoinStatus, mesh::JoinFailure>;

namespace node_command {
// Join the Mesh of the member at the target.
struct Join {
  mesh::JoinTarget target;
  base::async::BoundedSender<JoinReply> reply;  // answered at most once
};
}  // namespace node_command

struct NodeCommand {
  std::variant<node_command::Join> body;
};

class NodeHandle {
 public:
  explicit NodeHandle(base::async::Sender<NodeCommand> commands) : commands_(std::move(commands)) {}

  // Queues a join command and hands back its reply; when the Node task is gone the command is
  // dropped at once, so the reply reads as closed.
  base::async::Receiver<JoinReply> send_join(mesh::JoinTarget target) const;

 private:
  mutable base::async::Sender<NodeCommand> commands_;
};

}  // namespace quillmere::node
