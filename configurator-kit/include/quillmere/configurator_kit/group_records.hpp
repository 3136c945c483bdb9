#pragma once
// What the Group page shows about the Group's PCs, the Nodes nearby and the requests to join, and
// the failure of a request.

#include <cstdint>

#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

// One member of the Group.
struct MemberStatus {
  Text node_id;
  Text display_name;
  Text fingerprint;
  SharedList<Text> addresses;
  bool online = false;
  // Input can be delivered to the member; when false, moving between displays skips it.
  bool accepts_input = false;
  bool this_node = false;
  Text model;
  Text os;
};
constexpr auto describe(base::record::Tag<MemberStatus>) {
  using M = MemberStatus;
  return object<M>("MemberStatus", member("node_id", &M::node_id),
                   member("display_name", &M::display_name), member("fingerprint", &M::fingerprint),
                   member("addresses", &M::addresses), member("online", &M::online),
                   member("accepts_input", &M::accepts_input), member("this_node", &M::this_node),
                   member("model", &M::model), member("os", &M::os));
}

// A Node found announced on the LAN.
struct DiscoveredNode {
  Text node_id;
  Text display_name;
  SharedList<Text> addresses;
  std::int32_t mesh_size = 0;
  bool alone = false;
};
constexpr auto describe(base::record::Tag<DiscoveredNode>) {
  using D = DiscoveredNode;
  return object<D>("DiscoveredNode", member("node_id", &D::node_id),
                   member("display_name", &D::display_name), member("addresses", &D::addresses),
                   member("mesh_size", &D::mesh_size), member("alone", &D::alone));
}

// A join request of another Node waiting for approval here.
struct JoinRequestStatus {
  std::uint64_t id = 0;
  Text node_id;
  Text display_name;
  Text fingerprint;
  Text address;
  Text code;
  std::uint64_t expires_in_secs = 0;  // counted when the service sent it

  // Whether a request of a later list is still this one (its time left and name may differ).
  bool matches(const JoinRequestStatus& other) const {
    return id == other.id && node_id == other.node_id && fingerprint == other.fingerprint &&
           code == other.code;
  }
};
constexpr auto describe(base::record::Tag<JoinRequestStatus>) {
  using J = JoinRequestStatus;
  return object<J>("JoinRequestStatus", member("id", &J::id), member("node_id", &J::node_id),
                   member("display_name", &J::display_name), member("fingerprint", &J::fingerprint),
                   member("address", &J::address), member("code", &J::code),
                   member("expires_in_secs", &J::expires_in_secs));
}

// The failure of a request: a snake_case code (compared exactly) and an English sentence.
struct IpcFailure {
  Text code;
  Text detail;
};
constexpr auto describe(base::record::Tag<IpcFailure>) {
  return object<IpcFailure>("IpcFailure", member("code", &IpcFailure::code),
                            member("detail", &IpcFailure::detail));
}

}  // namespace quillmere::configurator_kit
