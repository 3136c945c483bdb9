#pragma once
// The summary of this PC's state that the status card and the title bar show: a chip, this
// device's name, how many members are online, who supplies input and who is controlled, the
// warnings and whether sharing runs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/network_records.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

enum class StatusChip : std::uint8_t {
  Pending = 0,
  Unavailable = 1,
  CouldNotStart = 2,
  Paused = 3,
  WaitingForApproval = 4,
  InputUnavailable = 5,
  ControlOnly = 6,
  OnlyThisPc = 7,
  Sharing = 8,
};

enum class StatusWarning : std::uint8_t {
  InputUnavailable = 0,
  ControlOnly = 1,
  CouldNotStart = 2
};

// A device named in the summary: this PC, or a member by its name.
class DeviceName {
 public:
  enum class Kind : std::uint8_t { ThisPc, Member };

  static DeviceName this_pc() { return DeviceName(Kind::ThisPc, {}); }
  static DeviceName member(std::string name) { return DeviceName(Kind::Member, std::move(name)); }

  Kind kind() const { return kind_; }
  // The member's name; empty for this PC.
  const std::string& name() const { return name_; }

  // "ThisPc { }" or "Member { Name = … }".
  std::string to_string() const;

  bool operator==(const DeviceName&) const = default;

 private:
  DeviceName(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

// One warning with its detail, where it has one.
using StatusWarningEntry = std::pair<StatusWarning, std::optional<std::string>>;

struct StatusOverview {
  StatusChip chip = StatusChip::Pending;
  std::string this_device_name;
  // (online, total): members online, counting this PC, and all members; none while the member
  // list is unknown.
  std::optional<std::pair<std::int32_t, std::int32_t>> devices_online;
  std::optional<DeviceName> input_source;
  std::optional<DeviceName> focus_node;
  std::vector<StatusWarningEntry> warnings;
  // Whether sharing runs; none while no status is known.
  std::optional<bool> sharing;

  bool operator==(const StatusOverview&) const = default;

  // The summary of the Node model's link and snapshot (taken under its lock, so that the two
  // match).
  static StatusOverview from(NodeLink link, const NodeSlices& slices);
  // The first rule that applies: unreachable, no status, could not start, paused, waiting for
  // approval, input unavailable, control only, sharing (paired), only this PC. While the link is
  // connecting or connected the chip follows the last status, even a stale one.
  static StatusChip chip_for(NodeLink link, const ConfiguratorStatus* status,
                             const MemberStatus* this_pc);
  // Sharing runs and either capture access is missing or this PC's member record is online but
  // does not accept input.
  static bool input_unavailable(const ConfiguratorStatus& status, const MemberStatus* this_pc);
  // Sharing runs, capture is not active and its access is not missing.
  static bool control_only(const ConfiguratorStatus& status);
  // This PC for the status's own Node id; else the member of that id by its display name, or the
  // id itself when no member has it or its name is absent.
  static DeviceName name_of(const ConfiguratorStatus& status,
                            const std::optional<SharedList<MemberStatus>>& members,
                            std::string_view node_id);
};

// How the access line of a network row is coloured.
enum class AccessTone : std::uint8_t {
  None = 0,
  Success = 1,
  Caution = 2,
  Critical = 3,
  Neutral = 4
};

// What the This PC card shows for one network of the service's network-access report.
struct NetworkRowDetails {
  std::string name;  // the network's name, or its adapter's when the name is blank
  std::string profile;
  SharedList<Text> addresses;  // the network's own list
  InboundAccess access = InboundAccess::Allowed;
  std::optional<std::string> access_text;
  AccessTone tone = AccessTone::None;
  std::optional<std::string> note;  // the access line again, except when access is allowed
  std::optional<std::string> tooltip;
  std::string accessible_name;

  bool operator==(const NetworkRowDetails&) const = default;
};

class Loc;

// The rules by which the This PC card describes the networks and the firewall.
struct ThisPcDetails {
  // The report says so, or it lists networks and every one of them is managed elsewhere.
  static bool is_managed_elsewhere(const NetworkAccessStatus& report);
  // Whether the card enables its network-access switches.
  static bool can_set_access(NodeLink link, const std::optional<NetworkAccessStatus>& report);
  // The notice naming the other firewall, when another one manages inbound connections.
  static std::optional<std::string> firewall_notice(
      const std::optional<NetworkAccessStatus>& report, const Loc& loc);
  static NetworkRowDetails row(const NetworkAccessStatus& report, const NetworkStatus& network,
                               const Loc& loc);
  // What another PC types to reach this Node at a network's addresses: each address with the
  // port of the Node's listening address. A Node bound to one address is reached there alone; one
  // bound to every IPv4 address at each of them. Without a listening address (the Node stopped)
  // the addresses are shown as they are.
  static std::vector<std::string> join_addresses(std::span<const Text> addresses,
                                                 const Text& listen);
  // The listening address itself when the Node is bound to one address that no network lists
  // (the loopback address, for one): the only address at which the Node can be reached.
  static std::optional<std::string> unlisted_listen_address(
      const std::optional<NetworkAccessStatus>& report, const Text& listen);
};

}  // namespace quillmere::configurator_kit
