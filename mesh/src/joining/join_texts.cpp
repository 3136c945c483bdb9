#include <fmt/format.h>

#include <algorithm>

#include "quillmere/mesh/joining_types.hpp"

namespace quillmere::mesh {

ipc::IpcFailureCode pipe_code(JoinCode code) {
  using C = ipc::IpcFailureCode;
  switch (code) {
    case JoinCode::InvalidAddress:
      return C::invalid_address;
    case JoinCode::HostNotFound:
      return C::host_not_found;
    case JoinCode::AlreadyInMesh:
      return C::already_in_mesh;
    case JoinCode::DiscoveryLost:
      return C::discovery_lost;
    case JoinCode::JoinUnreachable:
      return C::join_unreachable;
    case JoinCode::JoinRejected:
      return C::join_rejected;
    case JoinCode::JoinExpired:
      return C::join_expired;
    case JoinCode::JoinNameConflict:
      return C::join_name_conflict;
    case JoinCode::JoinFailed:
      return C::join_failed;
    case JoinCode::JoinRequestEnded:
      return C::join_request_ended;
  }
  return C::join_failed;
}

std::string_view code_name(JoinCode code) { return base::record::name_of(pipe_code(code)); }

ipc::IpcFailure pipe_failure(const JoinFailure& failure) {
  return {pipe_code(failure.code), failure.detail};
}

JoinCode code_for(protocol::messages::JoinRefusal kind) {
  switch (kind) {
    case protocol::messages::JoinRefusal::Rejected:
      return JoinCode::JoinRejected;
    case protocol::messages::JoinRefusal::Expired:
      return JoinCode::JoinExpired;
    case protocol::messages::JoinRefusal::NameConflict:
      return JoinCode::JoinNameConflict;
    case protocol::messages::JoinRefusal::Ended:
      return JoinCode::JoinRequestEnded;
  }
  return JoinCode::JoinFailed;
}

namespace join_text {
std::string discovery_lost(std::string_view node) {
  return fmt::format("{} is no longer visible on the LAN", node);
}
std::string lookup_timed_out(std::string_view host) {
  return fmt::format("Looking up host {} timed out", host);
}
std::string host_not_found(std::string_view host) {
  return fmt::format("Could not find host {}", host);
}
std::string is_this_computer(std::string_view address) {
  return fmt::format("{} is this computer. Enter the address of another computer in the Mesh.",
                     address);
}
std::string did_not_answer(std::string_view address) {
  return fmt::format("{} did not answer", address);
}
std::string could_not_reach(std::string_view address, std::string_view error) {
  return fmt::format("Could not reach {}: {}", address, error);
}
std::string expected_but_reached(std::string_view expected, std::string_view reached) {
  return fmt::format("Expected {}, but reached {}", expected, reached);
}
std::string name_taken(std::string_view node) {
  return fmt::format("This Mesh already has a computer named {}", node);
}
std::string name_taken_remove(std::string_view node) {
  return fmt::format(
      "This Mesh already has a computer named {}. Remove it before admitting another one with that "
      "name.",
      node);
}
std::string rejected_by(std::string_view member) {
  return fmt::format("{} rejected the request", member);
}
std::string no_longer_waits(std::string_view node) {
  return fmt::format("{} no longer waits to join", node);
}
}  // namespace join_text

namespace {

// Whole seconds left until `deadline`, rounded up; 0 once it has passed.
std::uint64_t seconds_left(base::clock::TimePoint deadline, base::clock::TimePoint now) {
  if (deadline <= now) return 0;
  const auto left = deadline - now;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
  return static_cast<std::uint64_t>(whole.count()) + (whole < left ? 1 : 0);
}

}  // namespace

std::optional<ipc::JoinStatus> pipe_join_status(const JoinStatus& status,
                                                base::clock::TimePoint now) {
  if (const auto* waiting = std::get_if<JoinWaiting>(&status)) {
    return ipc::join_status::Waiting{waiting->member, waiting->address, waiting->code,
                                     seconds_left(waiting->expires, now)};
  }
  if (const auto* joined = std::get_if<join_status::Joined>(&status)) {
    return ipc::join_status::Joined{joined->member};
  }
  if (const auto* failed = std::get_if<join_status::Failed>(&status)) {
    return ipc::join_status::Failed{failed->address, pipe_failure(failed->failure)};
  }
  return std::nullopt;
}

ipc::JoinRequestStatus pipe_join_request(const PendingJoin& pending, base::clock::TimePoint now) {
  return {pending.id,
          pending.node_id,
          pending.display_name,
          pending.fingerprint.hex(),
          pending.address,
          pending.code,
          seconds_left(pending.deadline, now)};
}

JoinNotice join_notice_of(const PendingJoin& pending) {
  return JoinNotice{pending.id, pending.token, pending.display_name, pending.code};
}

}  // namespace quillmere::mesh
