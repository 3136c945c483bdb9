#pragma once
// Re-dialing members without a session: each member that is due gets one dial task over its
// recorded addresses and those LAN discovery found, leaving out the addresses that lead back to
// this Node. The Node with the larger NodeId first leaves an unlinked member time to dial it;
// failed dials back off.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connections/dialing.hpp"
#include "connections/manager_context.hpp"
#include "connections/sessions.hpp"
#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

class Dialer {
 public:
  explicit Dialer(ManagerContext& context) : context_(context) {}

  // Dials the members that are due, and gives when the next one left waiting (the larger NodeId's
  // wait, a back-off) becomes due; none when only a dial's end, a session's end or a change of
  // the members or their addresses can make one due.
  std::optional<base::clock::TimePoint> dial_members(LinkSessions& sessions,
                                                     const MdnsDiscovery& discovery);
  // A dial task ended: remembers which of the member's addresses reached this Node itself.
  void on(link_event::SelfAddresses& e);
  // The member has a session (or may be dialed again at once): its back-off ends.
  void reset(const std::string& node) { backoff_.erase(node); }

 private:
  ManagerContext& context_;
  std::unordered_map<std::string, std::vector<base::SocketAddr>> in_flight_;
  std::unordered_map<std::string, dialing::SelfAddressRecord> self_address_records_;
  std::unordered_map<std::string, dialing::DialBackoff> backoff_;
};

}  // namespace quillmere::mesh
