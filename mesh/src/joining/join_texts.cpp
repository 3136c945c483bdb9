#include <fmt/format.h>

#include <algorithm>

#include "quillmere/mesh/joining_types.hpp"

namespace quillmere::mesh {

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

}  // namespace quillmere::mesh
