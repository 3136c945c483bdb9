#pragma once
// The summary of this PC's state that the status card and the title bar show: a chip, this
// device's name, how many members are online, who supplies input and who is controlled, the
// warnings and whether sharing runs.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
};

}  // namespace quillmere::configurator_kit
