#include "connections/sessions.hpp"

#include <utility>

#include "connections/link_tasks.hpp"
#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {

namespace {

void abort_all(const std::vector<base::async::Task>& tasks, std::size_t from = 0) {
  for (std::size_t i = from; i < tasks.size(); ++i) tasks[i].abort();
}

}  // namespace

LinkSessions::LinkSessions(ManagerContext& context,
                           base::async::Watch<std::set<std::string>> connected)
    : context_(context), connected_(std::move(connected)) {}

std::expected<bool, base::sync::LockError> LinkSessions::add(AuthenticatedLink link,
                                                             std::optional<PeerMessage> first) {
  if (blocked_.contains(link.peer)) {
    link.connection->close(close_ordinary, blocked_reason);
    return false;
  }
  {
    const auto view = context_.replica->view();
    const Member* member = find_active_member(*view, link.peer);
    const auto fingerprint = transport::endpoint::peer_fingerprint(*link.connection);
    if (member == nullptr || !fingerprint || fingerprint->bytes != member->fingerprint) {
      link.connection->close(close_refused, not_a_member_reason);
      return false;
    }
  }
  const std::string& own_id = context_.own_id;
  // Two Nodes that dial each other at once both keep the link the smaller NodeId dialed: they
  // agree on one without a word about it.
  const std::string smaller = node_id_less(own_id, link.peer) ? own_id : link.peer;
  if (auto it = sessions_.find(link.peer); it != sessions_.end()) {
    if (it->second.dialed_by == smaller && link.dialed_by != smaller) {
      base::log::debug(targets::manager, "kept the connection the smaller NodeId dialed",
                       {base::log::field("peer", link.peer)});
      link.connection->close(close_ordinary, duplicate_reason);
      return false;
    }
    base::log::debug(targets::manager, "replaced a duplicate connection",
                     {base::log::field("peer", link.peer)});
    LinkSession old = std::move(it->second);
    sessions_.erase(it);
    old.route->end();
    old.connection->close(close_ordinary, duplicate_reason);
    abort_all(old.tasks);
    if (auto removed = context_.links->remove(link.peer); !removed)
      return std::unexpected(removed.error());
  }

  const std::uint64_t id = ++link_counter_;
  base::log::info(
      targets::manager, "member connected",
      {base::log::field("peer", link.peer), base::log::field("address", link.remote.to_string()),
       base::log::field("dialed_by", link.dialed_by)});
  if (auto recorded = context_.replica->set_member_addresses(link.peer, link.remote); !recorded) {
    base::log::warn(targets::manager, "could not record the member's address",
                    {base::log::field("error", recorded.error().text())});
  }

  LinkTasks started = spawn_link_tasks(context_.executor, link, id,
                                       LinkSinks{context_.link_events, context_.mesh_events,
                                                 context_.clipboard_events, context_.copies});
  if (first) (void)started.output->send(std::move(*first));
  // Each side opens with its digest, and each answers the other's with what it lacks.
  (void)started.output->send(PeerMessage(context_.replica->digest()));

  auto had_entry = context_.links->contains(link.peer);
  if (!had_entry) return std::unexpected(had_entry.error());
  if (auto inserted = context_.links->insert(
          link.peer, LinkEntry{link.connection, started.output, std::move(started.relay)});
      !inserted)
    return std::unexpected(inserted.error());
  if (auto recorded =
          context_.info->insert(ConnectionRecord{link.peer, link.dialed_by, link.remote});
      !recorded)
    return std::unexpected(recorded.error());

  sessions_.insert_or_assign(link.peer, LinkSession{link.peer, link.dialed_by, id, link.connection,
                                                    std::move(started.tasks), started.route});
  unlinked_since_.erase(link.peer);
  if (!*had_entry) {
    connected_.modify([&](std::set<std::string>& set) { set.insert(link.peer); });
    context_.emit(mesh_event::Connected{link.peer});
    context_.emit_clipboard(mesh_event::Connected{link.peer});
  }
  // What the link brought so far went through the manager and follows Connected; from now on the
  // reader may hand the Node's messages over itself.
  started.route->admit();
  return true;
}

Step LinkSessions::end(const std::string& node, std::optional<std::string> reason) {
  auto it = sessions_.find(node);
  if (it == sessions_.end()) return {};
  LinkSession session = std::move(it->second);
  sessions_.erase(it);
  auto entry = context_.links->remove(node);
  if (!entry) return std::unexpected(entry.error());
  QM_TRY(context_.info->remove(node));
  if (reason && *entry) {
    // The writer (the first task) stays: it writes what is queued, then closes with the reason.
    (*entry)->output->close(std::move(*reason));
    abort_all(session.tasks, 1);
  } else {
    session.connection->close(close_ordinary, session_ended_reason);
    abort_all(session.tasks);
  }
  unlinked_since_[node] = base::clock::Clock::now();
  connected_.modify([&](std::set<std::string>& set) { set.erase(node); });
  // Nothing the link's reader still hands on reaches the Node after Disconnected.
  session.route->end([&] { context_.emit(mesh_event::Disconnected{node}); });
  return {};
}

Step LinkSessions::end_non_members(const ReplicaView& view) {
  std::vector<std::string> gone;
  for (const auto& [node, session] : sessions_) {
    if (find_active_member(view, node) == nullptr) gone.push_back(node);
  }
  for (const std::string& node : gone) {
    base::log::info(targets::manager, "disconnecting a Node that is no longer a member",
                    {base::log::field("peer", node)});
    QM_TRY(end(node, std::string(removed_reason)));
  }
  return {};
}

Step LinkSessions::end_all(const std::string& reason) {
  for (const std::string& node : nodes()) QM_TRY(end(node, reason));
  return {};
}

Step LinkSessions::close_all() {
  for (auto& [node, session] : sessions_) {
    session.route->end();
    abort_all(session.tasks);
    base::log::debug(targets::manager, "closed the connection", {base::log::field("peer", node)});
  }
  sessions_.clear();
  // The connected watch empties even when a table lock is poisoned.
  auto links_cleared = context_.links->clear();
  auto info_cleared = context_.info->clear();
  connected_.set({});
  QM_TRY(links_cleared);
  return info_cleared;
}

bool LinkSessions::is_current(std::string_view node, std::uint64_t link) const {
  auto it = sessions_.find(std::string(node));
  return it != sessions_.end() && it->second.link == link;
}

bool LinkSessions::contains(std::string_view node) const {
  return sessions_.contains(std::string(node));
}

std::vector<std::string> LinkSessions::nodes() const {
  std::vector<std::string> out;
  for (const auto& [node, session] : sessions_) out.push_back(node);
  return out;
}

base::clock::TimePoint LinkSessions::unlinked_since(const std::string& node,
                                                    base::clock::TimePoint now) {
  return unlinked_since_.try_emplace(node, now).first->second;
}

}  // namespace quillmere::mesh
