// The texts of status values: the chip, device names, warnings, availability, countdowns.

#include "quillmere/configurator_kit/loc/loc_status.hpp"

#include <fmt/format.h>

namespace quillmere::configurator_kit {

std::string LocStatus::chip(const Loc& loc, const StatusOverview& overview) {
  switch (overview.chip) {
    case StatusChip::Pending:
      return {};
    case StatusChip::Unavailable:
      return std::string(loc[Msg::ChipUnavailable]);
    case StatusChip::CouldNotStart:
      return std::string(loc[Msg::ChipCouldNotStart]);
    case StatusChip::Paused:
      return std::string(loc[Msg::ChipPaused]);
    case StatusChip::WaitingForApproval:
      return std::string(loc[Msg::ChipWaitingForApproval]);
    case StatusChip::InputUnavailable:
      return std::string(loc[Msg::ChipInputUnavailable]);
    case StatusChip::ControlOnly:
      return std::string(loc[Msg::ChipControlOnly]);
    case StatusChip::OnlyThisPc:
      return std::string(loc[Msg::ChipOnlyThisPc]);
    case StatusChip::Sharing:
      if (overview.devices_online)
        return loc.format(Msg::ChipSharingCount,
                          {overview.devices_online->first, overview.devices_online->second});
      return std::string(loc[Msg::ChipSharing]);
  }
  return {};
}

std::string LocStatus::device(const Loc& loc, const std::optional<DeviceName>& name) {
  if (!name) return std::string(loc[Msg::StatusDeviceNone]);
  if (name->kind() == DeviceName::Kind::ThisPc) return std::string(loc[Msg::StatusDeviceThisPc]);
  return name->name();
}

std::string LocStatus::warning(const Loc& loc, StatusWarning warning,
                               std::optional<std::string_view> detail) {
  switch (warning) {
    case StatusWarning::InputUnavailable:
      return std::string(loc[Msg::WarningInputUnavailable]);
    case StatusWarning::ControlOnly:
      return std::string(loc[Msg::WarningControlOnly]);
    case StatusWarning::CouldNotStart:
      return loc.format(Msg::WarningCouldNotStart, {detail.value_or(std::string_view{})});
  }
  return {};
}

std::string LocStatus::availability(const Loc& loc, MemberAvailability availability) {
  switch (availability) {
    case MemberAvailability::Offline:
      return std::string(loc[Msg::GroupOffline]);
    case MemberAvailability::Online:
      return std::string(loc[Msg::GroupOnline]);
    case MemberAvailability::NoInput:
    default:
      return std::string(loc[Msg::GroupInputUnavailable]);
  }
}

std::string LocStatus::time_left(const Loc& loc, std::int64_t seconds) {
  if (seconds < 1) return std::string(loc[Msg::RequestExpired]);
  return loc.format(Msg::RequestTimeLeft, {fmt::format("{}:{:02}", seconds / 60, seconds % 60)});
}

}  // namespace quillmere::configurator_kit
