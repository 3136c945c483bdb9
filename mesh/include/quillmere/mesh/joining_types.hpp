#pragma once
// The records of the join flow that the connection manager, its tasks and the service share: the
// failures of a join with their codes and user texts, what a join aims at, the join status and
// the member's record of a pending request. Their pipe forms are the service's, the notice shown
// for a request the Node's: the mesh knows neither the pipe nor the desktop.
//
// This header only holds data; the flow itself is in joining.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/transport/identity.hpp"

namespace quillmere::mesh {

// ---- failures

// The failure codes of the join flow (the pipe carries each under its own code).
enum class JoinCode : std::uint8_t {
  InvalidAddress,
  HostNotFound,
  AlreadyInMesh,
  DiscoveryLost,
  JoinUnreachable,
  JoinRejected,
  JoinExpired,
  JoinNameConflict,
  JoinFailed,
  JoinRequestEnded,
};

// The code the asking side reports for a refusal of that kind.
JoinCode code_for(protocol::messages::JoinRefusal kind);

// A failed join: the text for the user and its pipe code.
struct JoinFailure {
  JoinCode code = JoinCode::JoinFailed;
  std::string detail;

  const std::string& text() const { return detail; }
  friend bool operator==(const JoinFailure&, const JoinFailure&) = default;
};

// The user texts of the join flow.
namespace join_text {
inline constexpr std::string_view already_in_mesh =
    "This computer is a member of a Mesh with other computers. Leave that Mesh before joining "
    "another.";
inline constexpr std::string_view no_certificate = "The other Node presented no certificate";
inline constexpr std::string_view no_answer = "The member did not answer the join request";
inline constexpr std::string_view not_an_answer =
    "The member answered something other than a join request";
inline constexpr std::string_view not_a_decision =
    "The member answered something other than a decision";
inline constexpr std::string_view request_expired = "The request expired";
inline constexpr std::string_view withdrawn = "The join request was withdrawn";
inline constexpr std::string_view asker_ended = "The asking Node ended the join request";
inline constexpr std::string_view being_approved = "A previous request is already being approved";
inline constexpr std::string_view replaced = "A newer request replaced this one";
inline constexpr std::string_view too_many_waiting =
    "Too many requests are waiting; try again later";
inline constexpr std::string_view member_stopped = "The member stopped";
inline constexpr std::string_view not_pending = "The join request expired or was withdrawn";
inline constexpr std::string_view request_withdrawn = "The request was withdrawn";
inline constexpr std::string_view name_in_use = "The Node name is already in use";

std::string discovery_lost(std::string_view node);
std::string lookup_timed_out(std::string_view host);
std::string host_not_found(std::string_view host);
std::string is_this_computer(std::string_view address);
std::string did_not_answer(std::string_view address);
std::string could_not_reach(std::string_view address, std::string_view error);
std::string expected_but_reached(std::string_view expected, std::string_view reached);
std::string name_taken(std::string_view node);  // "This Mesh already has a computer named {}"
std::string name_taken_remove(
    std::string_view node);  // "... Remove it before admitting another one with that name."
std::string rejected_by(std::string_view member);    // "{} rejected the request"
std::string no_longer_waits(std::string_view node);  // "{} no longer waits to join"
}  // namespace join_text

// ---- the asking side

// A host and port the user typed (already parsed by the service).
struct JoinAddress {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const JoinAddress&, const JoinAddress&) = default;
};
// A Node found by LAN discovery.
struct DiscoveredTarget {
  std::string node_id;
  friend bool operator==(const DiscoveredTarget&, const DiscoveredTarget&) = default;
};
using JoinTarget = std::variant<JoinAddress, DiscoveredTarget>;

// What the caller of a join learns once the member answered.
struct JoinWaiting {
  std::string member;
  std::string code;  // six digits
  base::clock::TimePoint expires;
  base::SocketAddr address;  // the address that answered
  friend bool operator==(const JoinWaiting&, const JoinWaiting&) = default;
};

namespace join_status {
struct Joined {
  std::string member;
  friend bool operator==(const Joined&, const Joined&) = default;
};
struct Failed {
  JoinFailure failure;
  base::SocketAddr address;  // of the last attempt
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace join_status

// The status of this Node's own outgoing join; monostate: none shown.
using JoinStatus =
    std::variant<std::monostate, JoinWaiting, join_status::Joined, join_status::Failed>;

// ---- the admitting side

// How many join requests may wait for approval at once; a further one is refused at once.
inline constexpr std::size_t max_pending_joins = 32;

// The member's record of one join request waiting for approval.
struct PendingJoin {
  std::string node_id;
  std::string display_name;
  std::string code;   // the verification code both sides show
  std::string token;  // 32 lowercase hex digits; ties a Configurator link to this request
  std::optional<std::string> model;
  std::optional<std::string> os;
  base::clock::TimePoint deadline;
  base::SocketAddr address;
  std::uint64_t id = 0;
  transport::endpoint::Fingerprint fingerprint{};
  friend bool operator==(const PendingJoin&, const PendingJoin&) = default;
};

}  // namespace quillmere::mesh
