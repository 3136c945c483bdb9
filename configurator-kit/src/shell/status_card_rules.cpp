// The status card of the pane and the This PC card of the Group page, from the status overview.

#include "quillmere/configurator_kit/status_card_rules.hpp"

#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/loc/loc_status.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr char32_t keyboard_glyph = 0xE765;
constexpr char32_t this_pc_glyph = 0xE977;

std::string text_of(const Loc& loc, Msg id) { return std::string(loc[id]); }

// Different names give different keys: the kind, then the name's length and the name.
std::string key_of(const std::optional<DeviceName>& name) {
  if (!name) return "-";
  if (name->kind() == DeviceName::Kind::ThisPc) return "T";
  return "M" + std::to_string(name->name().size()) + ":" + name->name();
}

bool has_flow(const StatusOverview& o) {
  return o.chip != StatusChip::Unavailable &&
         (o.sharing.value_or(false) || o.input_source || o.focus_node);
}

std::string labelled(const Loc& loc, Msg label, const std::string& value) {
  return text_of(loc, label) + ": " + value;
}

StatusDeviceLine device_line(const Loc& loc, char32_t glyph, const std::optional<DeviceName>& d,
                             const std::string& this_name, std::optional<std::string> tooltip,
                             std::optional<Msg> label) {
  StatusDeviceLine line;
  line.glyph = glyph;
  line.tooltip = std::move(tooltip);
  std::string spoken;
  if (d && d->kind() == DeviceName::Kind::ThisPc) {
    line.this_pc = true;
    line.text = this_name.empty() ? text_of(loc, Msg::StatusDeviceThisPc) : this_name;
    spoken = line.text + ", " + text_of(loc, Msg::StatusCardThisPcTag);
  } else {
    line.text = LocStatus::device(loc, d);
    spoken = line.text;
  }
  line.accessible_name = label ? labelled(loc, *label, spoken) : spoken;
  return line;
}

}  // namespace

int StatusCardRules::dot_for(StatusChip chip) {
  switch (chip) {
    case StatusChip::Unavailable:
    case StatusChip::CouldNotStart:
      return 2;
    case StatusChip::WaitingForApproval:
      return 3;
    case StatusChip::OnlyThisPc:
      return 4;
    case StatusChip::Paused:
    case StatusChip::InputUnavailable:
    case StatusChip::ControlOnly:
      return 1;
    case StatusChip::Pending:
    case StatusChip::Sharing:
      break;
  }
  return 0;
}

std::string_view StatusCardRules::chip_style(StatusChip chip) {
  switch (chip) {
    case StatusChip::Unavailable:
    case StatusChip::CouldNotStart:
      return "Red";
    case StatusChip::Paused:
    case StatusChip::InputUnavailable:
    case StatusChip::ControlOnly:
      return "Orange";
    case StatusChip::WaitingForApproval:
      return "Blue";
    case StatusChip::Sharing:
      return "Primary";
    default:
      return "Gray";
  }
}

std::string StatusCardRules::chip_text(const Loc& loc, const StatusOverview& overview) {
  if (overview.chip == StatusChip::Sharing) return text_of(loc, Msg::ChipSharing);
  return LocStatus::chip(loc, overview);
}

std::optional<Msg> StatusCardRules::hint(StatusChip chip) {
  if (chip == StatusChip::Unavailable) return Msg::StatusCardUnavailable;
  if (chip == StatusChip::WaitingForApproval) return Msg::StatusCardWaitingForApproval;
  return std::nullopt;
}

std::string StatusCardRules::devices_key(const StatusOverview& o) {
  const std::string name = std::to_string(o.this_device_name.size()) + ":" + o.this_device_name;
  if (has_flow(o))
    return "flow|" + name + "|" + key_of(o.input_source) + "|" + key_of(o.focus_node);
  return "alone|" + name;
}

std::vector<StatusDeviceLine> StatusCardRules::device_lines(const Loc& loc,
                                                            const StatusOverview& o) {
  std::vector<StatusDeviceLine> lines;
  if (has_flow(o)) {
    const std::string shared =
        labelled(loc, Msg::StatusRowInputSource, LocStatus::device(loc, o.input_source)) + "\n" +
        labelled(loc, Msg::StatusRowFocusNode, LocStatus::device(loc, o.focus_node));
    lines.push_back(device_line(loc, keyboard_glyph, o.input_source, o.this_device_name, shared,
                                Msg::StatusRowInputSource));
    lines.push_back(
        device_line(loc, 0, o.focus_node, o.this_device_name, shared, Msg::StatusRowFocusNode));
  } else if (!o.this_device_name.empty()) {
    lines.push_back(device_line(loc, this_pc_glyph, DeviceName::this_pc(), o.this_device_name,
                                std::nullopt, std::nullopt));
  }
  return lines;
}

std::string StatusCardRules::warnings_key(const StatusOverview& o) {
  std::string key;
  for (const auto& [warning, detail] : o.warnings) {
    if (!key.empty()) key += '|';
    key += std::to_string(static_cast<int>(warning)) + ":" + detail.value_or("");
  }
  return key;
}

std::vector<StatusWarningLine> StatusCardRules::warning_lines(const Loc& loc,
                                                              const StatusOverview& o) {
  std::vector<StatusWarningLine> lines;
  for (const auto& [warning, detail] : o.warnings) {
    StatusWarningLine line;
    line.full = LocStatus::warning(loc, warning, detail);
    line.critical = warning == StatusWarning::CouldNotStart;
    switch (warning) {
      case StatusWarning::InputUnavailable:
        line.text = text_of(loc, Msg::WarningInputUnavailableShort);
        break;
      case StatusWarning::ControlOnly:
        line.text = text_of(loc, Msg::WarningControlOnlyShort);
        break;
      case StatusWarning::CouldNotStart:
        line.text = detail && !detail->empty() ? *detail : line.full;
        break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<StatusCardRules::Online> StatusCardRules::online(const Loc& loc,
                                                               const StatusOverview& o) {
  if (o.chip == StatusChip::Unavailable || !o.devices_online) return std::nullopt;
  const auto [on, total] = *o.devices_online;
  return Online{loc.format(Msg::StatusCardOnline, {on, total}),
                labelled(loc, Msg::StatusRowDevicesOnline,
                         loc.format(Msg::StatusDevicesOnlineValue, {on, total}))};
}

std::string StatusCardRules::tooltip(const Loc& loc, const StatusOverview& o) {
  std::vector<std::string> lines;
  if (!o.this_device_name.empty()) lines.push_back(o.this_device_name);
  if (o.chip != StatusChip::Unavailable) {
    if (o.devices_online) {
      lines.push_back(labelled(loc, Msg::StatusRowDevicesOnline,
                               loc.format(Msg::StatusDevicesOnlineValue,
                                          {o.devices_online->first, o.devices_online->second})));
    }
    if (o.input_source && o.focus_node) {
      lines.push_back(
          labelled(loc, Msg::StatusRowInputSource, LocStatus::device(loc, o.input_source)));
      lines.push_back(labelled(loc, Msg::StatusRowFocusNode, LocStatus::device(loc, o.focus_node)));
    }
  }
  for (const auto& [warning, detail] : o.warnings) {
    lines.push_back(LocStatus::warning(loc, warning, detail));
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string ThisPcRules::name(const std::optional<MemberStatus>& member, const NodeSlices& s) {
  if (member && member->display_name) return *member->display_name;
  if (s.network_access && s.network_access->computer_name) return *s.network_access->computer_name;
  if (s.status) return s.status->node_id;
  return {};
}

}  // namespace quillmere::configurator_kit
