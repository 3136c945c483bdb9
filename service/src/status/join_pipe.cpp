#include "status/join_pipe.hpp"

#include <chrono>
#include <cstdint>

namespace quillmere::service {

ipc::IpcFailureCode pipe_code(mesh::JoinCode code) {
  using C = ipc::IpcFailureCode;
  using mesh::JoinCode;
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

std::string_view code_name(mesh::JoinCode code) { return base::record::name_of(pipe_code(code)); }

ipc::IpcFailure pipe_failure(const mesh::JoinFailure& failure) {
  return {pipe_code(failure.code), failure.detail};
}

namespace {

// Whole seconds left until `deadline`, rounded up (a request with time left never shows 0, which
// reads as expired); 0 once it has passed.
std::uint64_t seconds_left(base::clock::TimePoint deadline, base::clock::TimePoint now) {
  if (deadline <= now) return 0;
  const auto left = deadline - now;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
  return static_cast<std::uint64_t>(whole.count()) + (whole < left ? 1 : 0);
}

}  // namespace

std::optional<ipc::JoinStatus> pipe_join_status(const mesh::JoinStatus& status,
                                                base::clock::TimePoint now) {
  if (const auto* waiting = std::get_if<mesh::JoinWaiting>(&status)) {
    return ipc::join_status::Waiting{waiting->member, waiting->address, waiting->code,
                                     seconds_left(waiting->expires, now)};
  }
  if (const auto* joined = std::get_if<mesh::join_status::Joined>(&status)) {
    return ipc::join_status::Joined{joined->member};
  }
  if (const auto* failed = std::get_if<mesh::join_status::Failed>(&status)) {
    return ipc::join_status::Failed{failed->address, pipe_failure(failed->failure)};
  }
  return std::nullopt;
}

ipc::JoinRequestStatus pipe_join_request(const mesh::PendingJoin& pending,
                                         base::clock::TimePoint now) {
  return {pending.id,
          pending.node_id,
          pending.display_name,
          pending.fingerprint.hex(),
          pending.address,
          pending.code,
          seconds_left(pending.deadline, now)};
}

}  // namespace quillmere::service
