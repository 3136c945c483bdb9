#pragma once
// The texts of status values: the chip, a device name, a warning, a member's availability and a
// countdown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/join_links.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/status_overview.hpp"

namespace quillmere::configurator_kit {

struct LocStatus {
  // Empty for Pending; "Sharing · {0} of {1} online" when the member counts are known.
  static std::string chip(const Loc& loc, const StatusOverview& overview);
  // "—" for none, "This PC" for this PC, else the member's name as it is.
  static std::string device(const Loc& loc, const std::optional<DeviceName>& name);
  // CouldNotStart carries the detail (the empty text when there is none).
  static std::string warning(const Loc& loc, StatusWarning warning,
                             std::optional<std::string_view> detail);
  static std::string availability(const Loc& loc, MemberAvailability availability);
  // "Time’s up" below one second, else "Time left m:ss".
  static std::string time_left(const Loc& loc, std::int64_t seconds);
};

}  // namespace quillmere::configurator_kit
