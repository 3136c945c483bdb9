// The connection manager's routing of what its own tasks report: links to install, dial results,
// and what arrives on a member's current link (register synchronisation and arrangement replies
// stay inside, the rest goes to the Node as MeshEvents).
#include <utility>

#include "connections/log_targets.hpp"
#include "connections/manager_task.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {

Step ManagerTask::handle_event(LinkEvent event) {
  return std::visit([this](auto& e) { return on(e); }, event);
}

Step ManagerTask::on(link_event::Linked& e) {
  return add_session(sessions_, dialer_, std::move(e.link), std::nullopt);
}

Step ManagerTask::on(link_event::SelfAddresses& e) {
  dialer_.on(e);
  return {};
}

Step ManagerTask::on(link_event::Message& e) {
  Step step = route_message(e);
  // Only now may what follows on the link pass the manager: it comes after this message's effects.
  if (e.route) e.route->handled();
  return step;
}

Step ManagerTask::route_message(link_event::Message& e) {
  if (!sessions_.is_current(e.from, e.link)) return {};
  PeerMessage& message = e.message;
  switch (destination(message)) {
    case Destination::Node:
      context_.emit(mesh_event::Message{e.from, std::move(message)});
      return {};
    case Destination::Clipboard:
      context_.emit_clipboard(mesh_event::Message{e.from, std::move(message)});
      return {};
    case Destination::Manager:
      break;
  }
  switch (message.index()) {
    case 1:
      return sync_.answer_digest(e.from, *message.get_if<protocol::messages::RegisterDigest>());
    case 2:
      if (!sync_.merge(e.from, std::move(*message.get_if<protocol::messages::Registers>())))
        return {};
      return join_host_.caught_up_with(e.from, *join_);
    case 15: {
      auto& request = *message.get_if<protocol::messages::ArrangeRequest>();
      const std::uint64_t id = request.request;
      context_.emit(mesh_event::Request{e.from, id, std::move(request)});
      return {};
    }
    case 16: {
      auto& reply = *message.get_if<protocol::messages::ArrangeReply>();
      arrangements_.complete(reply.request, e.from, ArrangeResult(std::move(reply.outcome)));
      return {};
    }
    default:  // the hello, answered during the handshake
      return {};
  }
}

Step ManagerTask::on(link_event::Closed& e) {
  if (!sessions_.is_current(e.node, e.link)) return {};
  base::log::info(targets::manager, "member disconnected",
                  {base::log::field("peer", e.node), base::log::field("reason", e.reason)});
  return sessions_.end(e.node, std::nullopt);
}

Step ManagerTask::on(link_event::JoinRequest& e) {
  join_->on_request(std::move(e.arrival));
  return {};
}
Step ManagerTask::on(link_event::JoinProgress& e) {
  join_->handle(JoinEvent(std::move(e)));
  return {};
}
Step ManagerTask::on(link_event::JoinEnded& e) {
  join_->handle(JoinEvent(std::move(e)));
  return {};
}
Step ManagerTask::on(link_event::JoinWithdrawn& e) {
  join_->handle(JoinEvent(std::move(e)));
  return {};
}
Step ManagerTask::on(link_event::JoinLinkReady& e) {
  join_->handle(JoinEvent(std::move(e)));
  return {};
}

}  // namespace quillmere::mesh
