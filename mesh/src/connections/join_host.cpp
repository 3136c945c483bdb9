#include "connections/join_host.hpp"

#include <utility>

#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {

Step add_session(LinkSessions& sessions, Dialer& dialer, AuthenticatedLink link,
                 std::optional<PeerMessage> first) {
  const std::string peer = link.peer;
  auto added = sessions.add(std::move(link), std::move(first));
  if (!added) return std::unexpected(added.error());
  if (*added) dialer.reset(peer);
  return {};
}

void ManagerJoinHost::add_link(AuthenticatedLink link, std::optional<PeerMessage> first) {
  if (!failure_) return;
  failure_ = add_session(sessions_, dialer_, std::move(link), std::move(first));
}

void ManagerJoinHost::joined_mesh() { context_.emit(mesh_event::Joined{}); }

std::vector<base::SocketAddr> ManagerJoinHost::discovered_addresses(std::string_view node) {
  discovery_.poll();
  return discovery_.addresses_of(node);
}

Step ManagerJoinHost::take_failure() { return std::exchange(failure_, Step{}); }

Step ManagerJoinHost::caught_up_with(const std::string& from, JoinFlow& join) {
  if (!join.sponsor() || *join.sponsor() != from) return {};
  auto record = context_.info->get(from);
  if (!record) return std::unexpected(record.error());
  if (*record) (void)context_.replica->note_member_address(from, (*record)->remote);
  base::log::info(targets::joins, "joined the Mesh and caught up",
                  {base::log::field("member", from)});
  join.caught_up_with_sponsor();
  return {};
}

}  // namespace quillmere::mesh
