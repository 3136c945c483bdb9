#include "quillmere/node/node_handle.hpp"

#include <utility>

namespace quillmere::node {

async::Receiver<JoinReply> NodeHandle::send_join(mesh::JoinTarget target) const {
  auto [slot, reply] = mesh::reply_slot<JoinReply>();
  (void)commands_.send(NodeCommand{node_command::Join{std::move(target), std::move(slot)}});
  return std::move(reply);
}

}  // namespace quillmere::node
