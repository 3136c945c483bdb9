#pragma once
// The chord recorder's key table: the keys a layout-toggle chord can be made of, by the set-1
// scan code the system reports for the physical key (0xE000 set for an extended key) and by
// their usage on the keyboard page of the USB HID usage tables (the code a Chord holds).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/settings_records.hpp"

namespace quillmere::configurator_kit {

class ChordKeys {
 public:
  struct Row {
    std::string_view name;
    std::int32_t scan_code;
    std::uint16_t key_code;
  };

  // The 108 rows in table order; no scan code and no key code occurs twice.
  static std::span<const Row> rows();

  // The chord of a key pressed with the given modifier bits (1 Ctrl, 2 Shift, 4 Alt, 8 Win): none
  // without a modifier or for a key the table does not have.
  static std::optional<Chord> from_scan_code(std::int32_t scan_code, bool extended,
                                             std::uint32_t modifiers);
  // The key's name, or none for a code the table does not have.
  static std::optional<std::string_view> name_of(std::uint16_t key_code);
  // "Ctrl", "Alt", "Shift", "Win" for the bits set, in that order, then the key's name ("#" and
  // the code in decimal for a code the table does not have), joined with "+": "Ctrl+Alt+K".
  static std::string display_name(const Chord& chord);
};

}  // namespace quillmere::configurator_kit
