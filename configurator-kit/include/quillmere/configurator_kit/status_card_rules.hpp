#pragma once
// The rules of the two status cards, UI-free: the status card of the navigation pane (its dot,
// chip text and style, hint, device rows, warnings, devices-online row and the title bar's
// tooltip) and the This PC card of the Group page (its name, captions and access switches).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/configurator_kit/loc/msg.hpp"
#include "quillmere/configurator_kit/status_overview.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

class Loc;

// One device line of the status card: the glyph (or the arrow), the text and whether it is this
// PC (then with its small tag), its tooltip and accessible name.
struct StatusDeviceLine {
  char32_t glyph = 0;  // 0: the arrow "↳"
  std::string text;
  bool this_pc = false;
  std::optional<std::string> tooltip;
  std::string accessible_name;
  bool operator==(const StatusDeviceLine&) const = default;
};

struct StatusWarningLine {
  bool critical = false;  // red rather than orange
  std::string text;
  std::string full;  // tooltip and accessible name
  bool operator==(const StatusWarningLine&) const = default;
};

struct StatusCardRules {
  // The StatusDot look of a chip (0 to 4), shared with the title bar's chip.
  static int dot_for(StatusChip chip);
  // The style name of the chip text: "Red", "Orange", "Blue", "Primary" or "Gray".
  static std::string_view chip_style(StatusChip chip);
  // "Sharing" for Sharing (never the counted form), else the chip's own text.
  static std::string chip_text(const Loc& loc, const StatusOverview& overview);
  static std::optional<Msg> hint(StatusChip chip);
  // What the devices area shows, as a key that changes exactly when its rows change.
  static std::string devices_key(const StatusOverview& overview);
  static std::vector<StatusDeviceLine> device_lines(const Loc& loc, const StatusOverview& overview);
  static std::string warnings_key(const StatusOverview& overview);
  static std::vector<StatusWarningLine> warning_lines(const Loc& loc,
                                                      const StatusOverview& overview);
  // "{0} of {1} online", none while the row is hidden; with the row's tooltip.
  struct Online {
    std::string value;
    std::string tooltip;
    bool operator==(const Online&) const = default;
  };
  static std::optional<Online> online(const Loc& loc, const StatusOverview& overview);
  static std::string tooltip(const Loc& loc, const StatusOverview& overview);
};

struct ThisPcRules {
  // The member's display name; else the network-access report's computer name; else the
  // status's Node id; else empty.
  static std::string name(const std::optional<MemberStatus>& member, const NodeSlices& slices);
};

}  // namespace quillmere::configurator_kit
