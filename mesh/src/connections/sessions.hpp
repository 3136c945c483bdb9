#pragma once
// The live session of each member: its link's tasks and its entries in the link tables, at most
// one per member. A second link to a member keeps the one the smaller NodeId dialed. Blocking a
// Node (a test hook) ends its session and refuses its links until it is unblocked.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connections/handshake.hpp"
#include "connections/link_events.hpp"
#include "connections/manager_context.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"

namespace quillmere::mesh {

struct LinkSession {
  std::string node;
  std::string dialed_by;
  std::uint64_t link = 0;
  std::shared_ptr<transport::Connection> connection;
  std::vector<base::async::Task> tasks;  // writer, reader, Copy forwarder
  std::shared_ptr<LinkRoute> route;
};

class LinkSessions {
 public:
  LinkSessions(ManagerContext& context, base::async::Watch<std::set<std::string>> connected);

  // Makes the link the member's session when the member is active and presented its recorded
  // certificate, and the link wins over a session already there; queues `first` and this Node's
  // digest on it. True when it became the session.
  std::expected<bool, base::sync::LockError> add(AuthenticatedLink link,
                                                 std::optional<PeerMessage> first);
  // Ends the member's session. With a reason its writer delivers what is queued, then closes the
  // connection with it; without one the connection closes at once with "Session ended".
  Step end(const std::string& node, std::optional<std::string> reason);
  // Ends, with "Removed from the Mesh", the sessions of Nodes that are no longer active members.
  Step end_non_members(const ReplicaView& view);
  // Ends every session with that reason.
  Step end_all(const std::string& reason);
  // Manager shutdown: aborts every session's tasks and empties the tables.
  Step close_all();

  // True when `link` is the member's current link: events of older links are stale.
  bool is_current(std::string_view node, std::uint64_t link) const;
  bool contains(std::string_view node) const;
  std::vector<std::string> nodes() const;

  // When the member last lost its session; the first time it is asked about, `now`.
  base::clock::TimePoint unlinked_since(const std::string& node, base::clock::TimePoint now);

  void block(const std::string& node) { blocked_.insert(node); }
  void unblock(const std::string& node) { blocked_.erase(node); }
  bool is_blocked(const std::string& node) const { return blocked_.contains(node); }

 private:
  ManagerContext& context_;
  base::async::Watch<std::set<std::string>> connected_;
  std::unordered_map<std::string, LinkSession> sessions_;
  std::uint64_t link_counter_ = 0;
  std::set<std::string> blocked_;
  std::unordered_map<std::string, base::clock::TimePoint> unlinked_since_;
};

}  // namespace quillmere::mesh
