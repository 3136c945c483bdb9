// The summary of this PC's state: chip, device name, members online, input flow and warnings.

#include "quillmere/configurator_kit/status_overview.hpp"

#include <fmt/format.h>

#include "quillmere/base/utf8.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {
namespace {

bool blank(const Text& text) { return !text || base::utf8::trim_white_space(*text).empty(); }

const MemberStatus* this_pc_of(const std::optional<SharedList<MemberStatus>>& members) {
  if (!members) return nullptr;
  for (const MemberStatus& m : members->items())
    if (m.this_node) return &m;
  return nullptr;
}

bool public_or_none(const NetworkStatus& network) {
  return !network.profile || *network.profile == NetworkProfile::Public;
}

}  // namespace

std::string DeviceName::to_string() const {
  return kind_ == Kind::ThisPc ? "ThisPc { }" : fmt::format("Member {{ Name = {} }}", name_);
}

StatusOverview StatusOverview::from(NodeLink link, const NodeSlices& slices) {
  const ConfiguratorStatus* status = slices.status ? &*slices.status : nullptr;
  const MemberStatus* this_pc = this_pc_of(slices.members);
  StatusOverview o;

  if (this_pc && this_pc->display_name)
    o.this_device_name = *this_pc->display_name;
  else if (slices.network_access && slices.network_access->computer_name)
    o.this_device_name = *slices.network_access->computer_name;
  else if (status)
    o.this_device_name = status->node_id;

  if (status) {
    if (input_unavailable(*status, this_pc))
      o.warnings.emplace_back(StatusWarning::InputUnavailable, std::nullopt);
    else if (control_only(*status))
      o.warnings.emplace_back(StatusWarning::ControlOnly, std::nullopt);
    if (status->mesh_phase.kind == MeshPhaseKind::Ended)
      o.warnings.emplace_back(StatusWarning::CouldNotStart, status->mesh_phase.reason);
  }

  o.chip = chip_for(link, status, this_pc);

  if (slices.members) {
    std::int32_t online = 0;
    for (const MemberStatus& m : slices.members->items())
      if (m.this_node || m.online) ++online;
    o.devices_online = std::pair{online, static_cast<std::int32_t>(slices.members->size())};
  }

  if (status && status->input_source)
    o.input_source = name_of(*status, slices.members, *status->input_source);
  if (status && status->focus_node)
    o.focus_node = name_of(*status, slices.members, *status->focus_node);
  if (status) o.sharing = status->mesh_running;
  return o;
}

StatusChip StatusOverview::chip_for(NodeLink link, const ConfiguratorStatus* status,
                                    const MemberStatus* this_pc) {
  if (link == NodeLink::Unreachable) return StatusChip::Unavailable;
  if (!status) return StatusChip::Pending;
  if (!status->mesh_running && status->mesh_phase.kind == MeshPhaseKind::Ended)
    return StatusChip::CouldNotStart;
  if (!status->mesh_running) return StatusChip::Paused;
  if (status->join && status->join->kind == JoinKind::Waiting)
    return StatusChip::WaitingForApproval;
  if (input_unavailable(*status, this_pc)) return StatusChip::InputUnavailable;
  if (control_only(*status)) return StatusChip::ControlOnly;
  if (status->paired) return StatusChip::Sharing;
  return StatusChip::OnlyThisPc;
}

bool StatusOverview::input_unavailable(const ConfiguratorStatus& status,
                                       const MemberStatus* this_pc) {
  return status.mesh_running && (status.capture.accessibility == Accessibility::Missing ||
                                 (this_pc && this_pc->online && !this_pc->accepts_input));
}

bool StatusOverview::control_only(const ConfiguratorStatus& status) {
  return status.mesh_running && !status.capture.active &&
         status.capture.accessibility != Accessibility::Missing;
}

DeviceName StatusOverview::name_of(const ConfiguratorStatus& status,
                                   const std::optional<SharedList<MemberStatus>>& members,
                                   std::string_view node_id) {
  if (node_id == status.node_id) return DeviceName::this_pc();
  if (members) {
    for (const MemberStatus& m : members->items()) {
      if (m.node_id == node_id)
        return DeviceName::member(m.display_name ? *m.display_name : std::string(node_id));
    }
  }
  return DeviceName::member(std::string(node_id));
}

bool ThisPcDetails::is_managed_elsewhere(const NetworkAccessStatus& report) {
  if (report.managed_elsewhere) return true;
  if (report.networks.size() == 0) return false;
  for (const NetworkStatus& n : report.networks.items())
    if (n.access != InboundAccess::ManagedElsewhere) return false;
  return true;
}

bool ThisPcDetails::can_set_access(NodeLink link,
                                   const std::optional<NetworkAccessStatus>& report) {
  return link == NodeLink::Connected && report && report->managed && !is_managed_elsewhere(*report);
}

std::optional<std::string> ThisPcDetails::firewall_notice(
    const std::optional<NetworkAccessStatus>& report, const Loc& loc) {
  if (!report || !is_managed_elsewhere(*report)) return std::nullopt;
  if (blank(report->firewall_product)) return std::string(loc[Msg::FirewallNoticeUnnamed]);
  return loc.format(Msg::FirewallNoticeNamed, {*report->firewall_product});
}

NetworkRowDetails ThisPcDetails::row(const NetworkAccessStatus& report,
                                     const NetworkStatus& network, const Loc& loc) {
  NetworkRowDetails r;
  const Msg profile = !network.profile                              ? Msg::NetworkProfilePublic
                      : *network.profile == NetworkProfile::Private ? Msg::NetworkProfilePrivate
                      : *network.profile == NetworkProfile::Domain  ? Msg::NetworkProfileDomain
                                                                    : Msg::NetworkProfilePublic;
  r.profile = std::string(loc[profile]);

  if (!is_managed_elsewhere(report)) {
    auto line = [&](Msg id, AccessTone tone) {
      r.access_text = std::string(loc[id]);
      r.tone = tone;
    };
    switch (network.access) {
      case InboundAccess::Allowed:
        line(Msg::NetworkAllowed, AccessTone::Success);
        break;
      case InboundAccess::BlockedBySetting:
        line(public_or_none(network) ? Msg::NetworkBlockedPublic : Msg::NetworkBlockedPrivate,
             AccessTone::Caution);
        break;
      case InboundAccess::FirewallOff:
        line(Msg::NetworkFirewallOff, AccessTone::Caution);
        break;
      case InboundAccess::RuleFailed:
        line(Msg::NetworkRuleFailed, AccessTone::Critical);
        break;
      case InboundAccess::ManagedElsewhere:
        break;
      default:
        line(Msg::NetworkAccessUnknown, AccessTone::Neutral);
        break;
    }
  }

  if (network.access != InboundAccess::Allowed) r.note = r.access_text;
  if (r.access_text) {
    if (network.access == InboundAccess::Allowed)
      r.tooltip = r.access_text;
    else if (network.access == InboundAccess::BlockedBySetting && public_or_none(network))
      r.tooltip = std::string(loc[Msg::NetworkPublicBlockedHint]);
    else if (network.access == InboundAccess::RuleFailed && !blank(report.apply_error))
      r.tooltip = *report.apply_error;
  }

  r.name = blank(network.name) ? network.adapter.value_or(std::string()) : *network.name;
  r.addresses = network.addresses;
  r.access = network.access;

  std::string accessible = r.name + " · " + r.profile;
  auto add = [&](const Text& part) {
    if (!part || part->empty()) return;
    accessible += ", ";
    accessible += *part;
  };
  add(r.access_text);
  for (const Text& address : network.addresses.items()) add(address);
  r.accessible_name = std::move(accessible);
  return r;
}

namespace {

struct Listening {
  std::string host;  // without brackets
  std::string port;
};

// "host:port" or "[host]:port"; none for any other text.
std::optional<Listening> listening_of(const Text& listen) {
  if (!listen) return std::nullopt;
  const std::string& text = *listen;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return Listening{std::move(host), text.substr(colon + 1)};
}

bool is_v6(std::string_view host) { return host.find(':') != std::string_view::npos; }

std::string with_port(const std::string& host, const std::string& port) {
  return is_v6(host) ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

std::vector<std::string> ThisPcDetails::join_addresses(std::span<const Text> addresses,
                                                       const Text& listen) {
  std::vector<std::string> out;
  const auto listening = listening_of(listen);
  for (const Text& address : addresses) {
    if (!address || address->empty()) continue;
    if (!listening) {
      out.push_back(*address);
    } else if (listening->host == "0.0.0.0") {
      if (!is_v6(*address)) out.push_back(with_port(*address, listening->port));
    } else if (listening->host == "::") {
      out.push_back(with_port(*address, listening->port));
    } else if (*address == listening->host) {
      out.push_back(with_port(*address, listening->port));
    }
  }
  return out;
}

std::optional<std::string> ThisPcDetails::unlisted_listen_address(
    const std::optional<NetworkAccessStatus>& report, const Text& listen) {
  const auto listening = listening_of(listen);
  if (!listening || listening->host == "0.0.0.0" || listening->host == "::") return std::nullopt;
  if (report) {
    for (const NetworkStatus& network : report->networks.items())
      for (const Text& address : network.addresses.items())
        if (address && *address == listening->host) return std::nullopt;
  }
  return with_port(listening->host, listening->port);
}

}  // namespace quillmere::configurator_kit
