#include <fmt/format.h>

#include <algorithm>

#include "quillmere/mesh/joining_types.hpp"

namespace quillmere::mesh {

std::string_view code_name(JoinCode code) {
  switch (code) {
    case JoinCode::InvalidAddress:
      return "invalid_address";
    case JoinCode::HostNotFound:
      return "host_not_found";
    case JoinCode::AlreadyInMesh:
      return "already_in_mesh";
    case JoinCode::DiscoveryLost:
      return "discovery_lost";
    case JoinCode::JoinUnreachable:
      return "join_unreachable";
    case JoinCode::JoinRejected:
      return "join_rejected";
    case JoinCode::JoinExpired:
      return "join_expired";
    case JoinCode::JoinNameConflict:
      return "join_name_conflict";
    case JoinCode::JoinFailed:
      return "join_failed";
    case JoinCode::JoinRequestEnded:
      return "join_request_ended";
  }
  return "join_failed";
}

JoinCode code_for(messages::JoinRefusal kind) {
  switch (kind) {
    case messages::JoinRefusal::Rejected:
      return JoinCode::JoinRejected;
    case messages::JoinRefusal::Expired:
      return JoinCode::JoinExpired;
    case messages::JoinRefusal::NameConflict:
      return JoinCode::JoinNameConflict;
    case messages::JoinRefusal::Ended:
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
std::uint64_t seconds_left(clock::TimePoint deadline, clock::TimePoint now) {
  if (deadline <= now) return 0;
  const auto left = deadline - now;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
  return static_cast<std::uint64_t>(whole.count()) + (whole < left ? 1 : 0);
}

}  // namespace

void write_join_status(json::JsonWriter& w, const JoinStatus& status, clock::TimePoint now) {
  if (std::holds_alternative<std::monostate>(status)) {
    w.null();
    return;
  }
  w.begin_object();
  if (const auto* waiting = std::get_if<JoinWaiting>(&status)) {
    w.member("type", std::string("Waiting"));
    w.key("data");
    w.begin_object();
    w.member("address", waiting->address);
    w.member("code", waiting->code);
    w.member("expires_in_secs", seconds_left(waiting->expires, now));
    w.end_object();
  } else if (const auto* joined = std::get_if<join_status::Joined>(&status)) {
    w.member("type", std::string("Joined"));
    w.key("data");
    w.begin_object();
    w.member("member", joined->member);
    w.end_object();
  } else if (const auto* failed = std::get_if<join_status::Failed>(&status)) {
    w.member("type", std::string("Failed"));
    w.key("data");
    w.begin_object();
    w.member("reason", failed->failure.detail);
    w.end_object();
  }
  w.end_object();
}

void write_join_request_status(json::JsonWriter& w, const PendingJoin& pending,
                               clock::TimePoint now) {
  w.begin_object();
  w.member("id", pending.id);
  w.member("node_id", pending.node_id);
  w.member("display_name", pending.display_name);
  w.member("fingerprint", pending.fingerprint.hex());
  w.member("address", pending.address);
  w.member("code", pending.code);
  w.member("expires_in_secs", seconds_left(pending.deadline, now));
  w.end_object();
}

JoinNotice join_notice_of(const PendingJoin& pending) {
  return JoinNotice{pending.id, pending.token, pending.display_name, pending.code};
}

}  // namespace quillmere::mesh
