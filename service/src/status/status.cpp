#include "quillmere/service/status.hpp"

#include <algorithm>
#include <set>

#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/join.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/service/config.hpp"
#include "quillmere/service/state.hpp"
#include "status/join_pipe.hpp"

namespace quillmere::service {
namespace {

ipc::Accessibility pipe_accessibility(platform::Accessibility a) {
  switch (a) {
    case platform::Accessibility::Granted:
      return ipc::Accessibility::granted;
    case platform::Accessibility::Missing:
      return ipc::Accessibility::missing;
    case platform::Accessibility::NotRequired:
      return ipc::Accessibility::not_required;
    case platform::Accessibility::Unknown:
      break;
  }
  return ipc::Accessibility::unknown;
}

std::optional<ipc::NetworkProfile> profile_of(NetworkCategory category) {
  switch (category) {
    case NetworkCategory::public_network:
      return ipc::NetworkProfile::public_network;
    case NetworkCategory::private_network:
      return ipc::NetworkProfile::private_network;
    case NetworkCategory::domain_authenticated:
      return ipc::NetworkProfile::domain;
    case NetworkCategory::unknown:
      break;
  }
  return std::nullopt;
}

ipc::IpcFailure stopped_failure(std::string_view detail) {
  return ipc::IpcFailure{ipc::IpcFailureCode::mesh_stopped, std::string(detail)};
}

bool discovery_active(const std::optional<node::RunningNode>& slot) {
  return slot && slot->connections && slot->connections->discovered.peek().active;
}

}  // namespace

asio::awaitable<ipc::ConfiguratorStatus> status(std::shared_ptr<ServiceState> state) {
  const domain::NodeConfig config = node_config(*state);
  ipc::ConfiguratorStatus s;
  s.node_id = config.node_id;
  s.mdns_enabled = config.mdns_enabled;
  // The detected chord is the system's own, whatever override is in force; the override stays
  // apart, and the effective chord is the override when there is one.
  s.layout_toggle = {config.layout_toggle.override_chord, config::default_layout_toggle,
                     config.layout_toggle.effective};
  s.mesh_phase = ipc::mesh_phase::Stopped{};
  {
    auto locking = state->node_slot.lock();
    auto slot = co_await std::move(locking);
    if (*slot) {
      const node::RunningNode& node = **slot;
      s.mesh_running = true;
      s.listen_addr = node.listen;
      const node::InputSourceStatus source = node.status.get();
      if (source.focus) {
        s.input_source = source.focus->holder;
        s.focus_node = source.focus->focus_node;
      }
      s.capture = {pipe_accessibility(source.capture.accessibility),
                   !source.capture.message.has_value()};
      s.clipboard_outcome = node.clipboard_outcome.get();
      s.mesh_phase = ipc::mesh_phase::Listening{};
      if (const auto& links = node.connections) {
        const auto connected = links->connected.peek();
        if (!connected.empty()) {
          s.paired = true;
          s.mesh_phase = ipc::mesh_phase::Connected{{connected.begin(), connected.end()}};
        }
        s.mdns_active = links->discovered.peek().active;
        s.join = pipe_join_status(node::join_state(links->join_status), base::clock::Clock::now());
      }
    } else {
      auto reason_locking = state->stop_reason.lock();
      auto reason = co_await std::move(reason_locking);
      if (*reason) s.mesh_phase = ipc::mesh_phase::Ended{**reason};
    }
  }
  auto message_locking = state->arrangement_message.lock();
  auto message = co_await std::move(message_locking);
  s.arrangement_message = *message;
  co_return s;
}

asio::awaitable<std::vector<ipc::MemberStatus>> members(std::shared_ptr<ServiceState> state) {
  std::set<std::string> connected;
  std::vector<std::string> cannot_insert;
  bool running = false;
  bool own_accepts = true;
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (*slot) {
    running = true;
    if ((*slot)->connections) connected = (*slot)->connections->connected.peek();
    const node::InputSourceStatus source = (*slot)->status.get();
    own_accepts = source.accepts_insertion;
    cannot_insert = source.cannot_insert;
  }
  const domain::NodeConfig config = node_config(*state);
  const auto view = state->replica->view();
  std::vector<ipc::MemberStatus> out;
  for (const protocol::registers::Member& m : view->members) {
    if (m.removed) continue;
    ipc::MemberStatus status;
    status.node_id = m.node_id;
    status.display_name = m.display_name;
    status.fingerprint = transport::endpoint::Fingerprint{m.fingerprint}.short_hex();
    status.addresses = m.addresses;
    status.model = m.model;
    status.os = m.os;
    if (m.node_id == config.node_id) {
      status.online = true;
      status.this_node = true;
      status.accepts_input = own_accepts;
    } else {
      status.online = connected.contains(m.node_id);
      status.accepts_input =
          !running || std::ranges::find(cannot_insert, m.node_id) == cannot_insert.end();
    }
    out.push_back(std::move(status));
  }
  co_return out;
}

ipc::JoinRequestStatus join_request_status(const mesh::PendingJoin& pending,
                                           base::clock::TimePoint now) {
  ipc::JoinRequestStatus status = pipe_join_request(pending, now);
  status.fingerprint = pending.fingerprint.short_hex();
  return status;
}

asio::awaitable<std::vector<ipc::JoinRequestStatus>> join_requests(
    std::shared_ptr<ServiceState> state) {
  std::vector<ipc::JoinRequestStatus> out;
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (*slot && (*slot)->connections) {
    const auto now = base::clock::Clock::now();
    for (const mesh::PendingJoin& pending : (*slot)->connections->join_requests.peek())
      out.push_back(join_request_status(pending, now));
  }
  co_return out;
}

asio::awaitable<std::vector<ipc::DiscoveredNode>> discovered_nodes(
    std::shared_ptr<ServiceState> state) {
  std::vector<ipc::DiscoveredNode> out;
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (*slot && (*slot)->connections) {
    for (const mesh::DiscoveredNode& n : (*slot)->connections->discovered.peek().nodes)
      out.push_back({n.node_id, n.display_name, n.addresses, {n.mesh_size}, n.alone});
  }
  co_return out;
}

asio::awaitable<std::expected<void, ipc::IpcFailure>> decide_join(
    std::shared_ptr<ServiceState> state, std::uint64_t request, bool approve) {
  using Failed = std::unexpected<ipc::IpcFailure>;
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (!*slot || !(*slot)->connections) co_return Failed(stopped_failure(texts::start_to_join));
  auto deciding = (*slot)->connections->request(request, approve);
  auto decided = co_await std::move(deciding);
  if (!decided) co_return Failed(pipe_failure(decided.error()));
  co_return std::expected<void, ipc::IpcFailure>{};
}

asio::awaitable<std::expected<ipc::JoinStatus, ipc::IpcFailure>> join(
    std::shared_ptr<ServiceState> state, mesh::JoinTarget target) {
  using Failed = std::unexpected<ipc::IpcFailure>;
  // node_slot stays held until the member answered: the connection manager the join runs in
  // belongs to the running Node and must not be taken apart while the join waits on it. The wait
  // ends with the member's code or the failure of the dial, not with the approval.
  auto locking = state->node_slot.lock();
  auto slot = co_await std::move(locking);
  if (!*slot || !(*slot)->connections) co_return Failed(stopped_failure(texts::start_to_join));
  auto joining = (*slot)->connections->join_mesh(std::move(target));
  auto joined = co_await std::move(joining);
  if (!joined) co_return Failed(pipe_failure(joined.error()));
  auto shown = pipe_join_status(mesh::JoinStatus(*joined), base::clock::Clock::now());
  if (!shown) co_return Failed(stopped_failure(mesh::node_stopped_text));
  co_return std::move(*shown);
}

ipc::NetworkAccessStatus network_access_status(const std::string& computer_name,
                                               const domain::NetworkAccessSetting& setting,
                                               bool managed, const network_access::State& access,
                                               std::optional<std::string> local_name) {
  ipc::NetworkAccessStatus out;
  out.computer_name = computer_name;
  out.local_name = std::move(local_name);
  out.setting = setting;
  out.managed = managed;
  out.managed_elsewhere = managed && access.firewall.product.has_value();
  if (out.managed_elsewhere) out.firewall_product = access.firewall.product;
  out.apply_error = access.apply_error;
  for (const AdapterNetwork& network : access.networks) {
    ipc::NetworkStatus entry;
    entry.adapter = network.adapter;
    entry.name = network.name;
    entry.profile = profile_of(network.category);
    for (const base::SocketAddr& a : network.addresses)
      if (a.is_v4()) entry.addresses.push_back(ipc::Ipv4Address{a.v4_octets()});
    const bool private_profile = network.category == NetworkCategory::private_network ||
                                 network.category == NetworkCategory::domain_authenticated;
    const bool allowed = private_profile ? setting.private_networks : setting.public_networks;
    const bool firewall_on = network.category == NetworkCategory::domain_authenticated
                                 ? access.firewall.domain_enabled
                             : private_profile ? access.firewall.private_enabled
                                               : access.firewall.public_enabled;
    if (!managed)
      entry.access = ipc::InboundAccess::unsupported;
    else if (out.managed_elsewhere)
      entry.access = ipc::InboundAccess::managed_elsewhere;
    else if (!firewall_on)
      entry.access = ipc::InboundAccess::firewall_off;
    else if (!allowed)
      entry.access = ipc::InboundAccess::blocked_by_setting;
    else if (access.apply_error)
      entry.access = ipc::InboundAccess::rule_failed;
    else
      entry.access = ipc::InboundAccess::allowed;
    out.networks.push_back(std::move(entry));
  }
  return out;
}

asio::awaitable<ipc::NetworkAccessStatus> network_state(std::shared_ptr<ServiceState> state) {
  const domain::NodeConfig config = node_config(*state);
  bool active = false;
  {
    auto locking = state->node_slot.lock();
    auto slot = co_await std::move(locking);
    active = discovery_active(*slot);
  }
  std::optional<std::string> local_name;
  if (active) {
    const auto view = state->replica->view();
    const auto own =
        std::ranges::find(view->members, config.node_id, &protocol::registers::Member::node_id);
    if (own != view->members.end())
      local_name = mesh::mdns::local_host_name(transport::endpoint::Fingerprint{own->fingerprint});
  }
  const NetworkAccess& access = *state->network_access;
  co_return network_access_status(access.computer_name(), config.network_access, access.managed(),
                                  access.state(), std::move(local_name));
}

}  // namespace quillmere::service
