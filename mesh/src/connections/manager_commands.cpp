// The commands of the Connections handle, carried out on the manager task.
#include <utility>

#include "connections/manager_task.hpp"

namespace quillmere::mesh {

Step ManagerTask::handle_command(ManagerCommand cmd) {
  return std::visit([this](auto& c) { return on_command(c); }, cmd.body);
}

Step ManagerTask::on_command(command::Request& c) { return arrangements_.request(c); }

Step ManagerTask::on_command(command::Respond& c) {
  // The registers the arrangement wrote are forwarded first, so the requester has them when the
  // reply arrives.
  QM_TRY(sync_.drain());
  return arrangements_.respond(c);
}

Step ManagerTask::on_command(command::BlockLink& c) {
  if (c.blocked) {
    sessions_.block(c.node);
    QM_TRY(sessions_.end(c.node, std::nullopt));
  } else {
    sessions_.unblock(c.node);
    dialer_.reset(c.node);
  }
  (void)c.reply.try_send(true);
  return {};
}

Step ManagerTask::on_command(command::LeaveMesh& c) {
  if (auto left = context_.replica->leave_mesh(); !left) {
    (void)c.reply.try_send(std::unexpected(
        ConnectionsError{ConnectionsError::Kind::CouldNotLeave, left.error().text()}));
    return {};
  }
  // Every linked Node, members or not, learns that this Node left before its link closes.
  QM_TRY(sync_.send_waiting_to_linked());
  QM_TRY(sessions_.end_all(std::string(left_reason)));
  join_->drop_approving();
  if (auto own = context_.replica->become_own_mesh(); !own) {
    (void)c.reply.try_send(std::unexpected(
        ConnectionsError{ConnectionsError::Kind::CouldNotLeave, own.error().text()}));
    return {};
  }
  sync_.discard_waiting();  // the registers of the new own Mesh go to nobody
  (void)c.reply.try_send({});
  return {};
}

Step ManagerTask::on_command(command::JoinMesh& c) {
  join_->join(std::move(c));
  return {};
}
Step ManagerTask::on_command(command::CancelJoin& c) {
  join_->cancel(std::move(c));
  return {};
}
Step ManagerTask::on_command(command::DecideJoin& c) {
  join_->decide(std::move(c));
  return {};
}

Step ManagerTask::on_command(command::SetDiscovery& c) {
  auto enabled = discovery_.set_enabled(std::move(c.factory), *context_.replica->view());
  if (!enabled) {
    (void)c.reply.try_send(std::unexpected(
        ConnectionsError{ConnectionsError::Kind::DiscoveryNotStarted, enabled.error().text()}));
    return {};
  }
  (void)c.reply.try_send({});
  return {};
}

}  // namespace quillmere::mesh
