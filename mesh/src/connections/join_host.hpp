#pragma once
// The connection manager as its join flow sees it: links the flow made go through the sessions
// like any other, discovery lookups poll the LAN first, and the asking Node's join completes once
// the member that admitted it has sent its whole answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/dialer.hpp"
#include "connections/manager_context.hpp"
#include "connections/sessions.hpp"
#include "joining/join_flow.hpp"
#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

// Installs the link as the member's session; its dial back-off ends once it is.
Step add_session(LinkSessions& sessions, Dialer& dialer, AuthenticatedLink link,
                 std::optional<PeerMessage> first);

class ManagerJoinHost final : public JoinHost {
 public:
  ManagerJoinHost(ManagerContext& context, LinkSessions& sessions, Dialer& dialer,
                  MdnsDiscovery& discovery)
      : context_(context), sessions_(sessions), dialer_(dialer), discovery_(discovery) {}

  void add_link(AuthenticatedLink link, std::optional<PeerMessage> first) override;
  void joined_mesh() override;
  std::vector<base::SocketAddr> discovered_addresses(std::string_view node) override;

  // The join flow cannot pass a failure back through its calls: add_link keeps it here for the
  // manager to take after each call into the flow.
  Step take_failure();

  // A member's final batch was merged: when it came from the sponsor, the join is complete.
  Step caught_up_with(const std::string& from, JoinFlow& join);

 private:
  ManagerContext& context_;
  LinkSessions& sessions_;
  Dialer& dialer_;
  MdnsDiscovery& discovery_;
  Step failure_{};
};

}  // namespace quillmere::mesh
