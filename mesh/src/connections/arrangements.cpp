#include "connections/arrangements.hpp"

#include <utility>

#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {

Step ArrangeRequests::request(command::Request& c) {
  const std::uint64_t id = ++counter_;
  c.arrangement.request = id;
  if (c.target == context_.own_id) {
    pending_.insert_or_assign(id, Pending{context_.own_id, std::move(c.reply)});
    context_.emit(mesh_event::Request{context_.own_id, id, std::move(c.arrangement)});
    return {};
  }
  auto sent = context_.links->send_to(c.target, PeerMessage(c.arrangement));
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) {
    (void)c.reply.try_send(
        std::unexpected(ConnectionsError{ConnectionsError::Kind::NotConnected, c.target}));
    return {};
  }
  pending_.insert_or_assign(id, Pending{c.target, std::move(c.reply)});
  // Requests whose askers stopped waiting are let go here, so that unanswered ones do not pile up.
  std::erase_if(pending_, [](const auto& item) { return item.second.reply.is_closed(); });
  return {};
}

Step ArrangeRequests::respond(command::Respond& c) {
  if (c.requester != context_.own_id) {
    auto sent = context_.links->send_to(c.requester, PeerMessage(protocol::messages::ArrangeReply{
                                                         c.request, std::move(c.outcome)}));
    if (!sent) return std::unexpected(sent.error());
    return {};
  }
  complete(c.request, context_.own_id, ArrangeResult(std::move(c.outcome)));
  return {};
}

void ArrangeRequests::complete(std::uint64_t id, const std::string& from, ArrangeResult result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second.target != from) {
    base::log::warn(targets::manager,
                    "dropped an arrangement reply from a Node the request did not go to",
                    {base::log::field("peer", from), base::log::field("request", id)});
    return;
  }
  (void)it->second.reply.try_send(std::move(result));
  pending_.erase(it);
}

}  // namespace quillmere::mesh
