#pragma once
// What the join tasks report to the connection manager, and the manager's join commands.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

#include "connections/handshake.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/mesh/joining_types.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::mesh {

// What the serve task of a request is told: none approves.
using JoinVerdict = std::optional<protocol::messages::join_decision::Refused>;

namespace link_event {
// The asking task failed before it tried any address.
struct JoinEnded {
  std::uint64_t attempt = 0;
  JoinFailure failure;
};
namespace join_progress {
struct Waiting {
  std::string member;
  std::string code;
  base::clock::TimePoint expires;
};
struct Joined {
  AuthenticatedLink link;
  transport::endpoint::Fingerprint fingerprint{};
};
struct Failed {
  JoinFailure failure;
};
}  // namespace join_progress
struct JoinProgress {
  std::uint64_t attempt = 0;
  base::SocketAddr address;
  std::variant<join_progress::Waiting, join_progress::Joined, join_progress::Failed> outcome;
};
// The asking Node went away or did not confirm an approval.
struct JoinWithdrawn {
  std::uint64_t request = 0;
};
// The approved Node confirmed; the join connection becomes its link.
struct JoinLinkReady {
  std::uint64_t request = 0;
  AuthenticatedLink link;
};
}  // namespace link_event

using JoinEvent = std::variant<link_event::JoinEnded, link_event::JoinProgress,
                               link_event::JoinWithdrawn, link_event::JoinLinkReady>;
// Where the join tasks report to; false once the manager is gone.
using JoinEvents = std::function<bool(JoinEvent)>;

// ---- commands of the join flow

namespace command {
struct JoinMesh {
  JoinTarget target;
  base::async::BoundedSender<std::expected<JoinWaiting, JoinFailure>> reply;
};
struct CancelJoin {
  base::async::BoundedSender<bool> reply;
};
struct DecideJoin {
  std::uint64_t request = 0;
  bool approve = false;
  base::async::BoundedSender<std::expected<void, JoinFailure>> reply;
};
}  // namespace command

}  // namespace quillmere::mesh
