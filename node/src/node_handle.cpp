#include "quillmere/node/node_handle.hpp"

#include <utility>

namespace quillmere::node {

base::async::Receiver<JoinReply> NodeHandle::send_join(mesh::JoinTarget target) const {
  auto [slot, reply] = base::async::bounded_channel<JoinReply>(1);
  (void)commands_.send(NodeCommand{node_command::Join{std::move(target), std::move(slot)}});
  return std::move(reply);
}

}  // namespace quillmere::node
