#pragma once
// Key codes. The system's own key code, the one that crosses every boundary (a chord's key, a
// captured or inserted key), is the key's USB HID usage on the Keyboard/Keypad page. One constant
// table names every key the system carries, in ascending usage order, with its macOS virtual key
// code and its Windows scan code (scan code set 1: the make code in the low byte, 0xE0 in the high
// byte for an extended key). A key the table does not hold has no code anywhere in the system.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::platform {

struct KeyEntry {
  std::string_view name;
  std::uint16_t usage = 0;
  std::optional<std::uint16_t> mac_code;
  std::optional<std::uint16_t> scan_code;
};

// Modifier bits of a chord and of a captured key; the left and right key of a kind set one bit.
namespace modifier {
inline constexpr std::uint32_t control = 1;
inline constexpr std::uint32_t shift = 2;
inline constexpr std::uint32_t alt = 4;
inline constexpr std::uint32_t meta = 8;
}  // namespace modifier

inline constexpr std::array<KeyEntry, 116> key_table{{
    KeyEntry{"A", 0x04, 0x00, 0x001E},
    KeyEntry{"B", 0x05, 0x0B, 0x0030},
    KeyEntry{"C", 0x06, 0x08, 0x002E},
    KeyEntry{"D", 0x07, 0x02, 0x0020},
    KeyEntry{"E", 0x08, 0x0E, 0x0012},
    KeyEntry{"F", 0x09, 0x03, 0x0021},
    KeyEntry{"G", 0x0A, 0x05, 0x0022},
    KeyEntry{"H", 0x0B, 0x04, 0x0023},
    KeyEntry{"I", 0x0C, 0x22, 0x0017},
    KeyEntry{"J", 0x0D, 0x26, 0x0024},
    KeyEntry{"K", 0x0E, 0x28, 0x0025},
    KeyEntry{"L", 0x0F, 0x25, 0x0026},
    KeyEntry{"M", 0x10, 0x2E, 0x0032},
    KeyEntry{"N", 0x11, 0x2D, 0x0031},
    KeyEntry{"O", 0x12, 0x1F, 0x0018},
    KeyEntry{"P", 0x13, 0x23, 0x0019},
    KeyEntry{"Q", 0x14, 0x0C, 0x0010},
    KeyEntry{"R", 0x15, 0x0F, 0x0013},
    KeyEntry{"S", 0x16, 0x01, 0x001F},
    KeyEntry{"T", 0x17, 0x11, 0x0014},
    KeyEntry{"U", 0x18, 0x20, 0x0016},
    KeyEntry{"V", 0x19, 0x09, 0x002F},
    KeyEntry{"W", 0x1A, 0x0D, 0x0011},
    KeyEntry{"X", 0x1B, 0x07, 0x002D},
    KeyEntry{"Y", 0x1C, 0x10, 0x0015},
    KeyEntry{"Z", 0x1D, 0x06, 0x002C},
    KeyEntry{"1", 0x1E, 0x12, 0x0002},
    KeyEntry{"2", 0x1F, 0x13, 0x0003},
    KeyEntry{"3", 0x20, 0x14, 0x0004},
    KeyEntry{"4", 0x21, 0x15, 0x0005},
    KeyEntry{"5", 0x22, 0x17, 0x0006},
    KeyEntry{"6", 0x23, 0x16, 0x0007},
    KeyEntry{"7", 0x24, 0x1A, 0x0008},
    KeyEntry{"8", 0x25, 0x1C, 0x0009},
    KeyEntry{"9", 0x26, 0x19, 0x000A},
    KeyEntry{"0", 0x27, 0x1D, 0x000B},
    KeyEntry{"Return", 0x28, 0x24, 0x001C},
    KeyEntry{"Escape", 0x29, 0x35, 0x0001},
    KeyEntry{"Backspace", 0x2A, 0x33, 0x000E},
    KeyEntry{"Tab", 0x2B, 0x30, 0x000F},
    KeyEntry{"Space", 0x2C, 0x31, 0x0039},
    KeyEntry{"-", 0x2D, 0x1B, 0x000C},
    KeyEntry{"=", 0x2E, 0x18, 0x000D},
    KeyEntry{"[", 0x2F, 0x21, 0x001A},
    KeyEntry{"]", 0x30, 0x1E, 0x001B},
    KeyEntry{"Backslash", 0x31, 0x2A, 0x002B},
    KeyEntry{";", 0x33, 0x29, 0x0027},
    KeyEntry{"'", 0x34, 0x27, 0x0028},
    KeyEntry{"` (left of 1)", 0x35, 0x32, 0x0029},
    KeyEntry{",", 0x36, 0x2B, 0x0033},
    KeyEntry{".", 0x37, 0x2F, 0x0034},
    KeyEntry{"/", 0x38, 0x2C, 0x0035},
    KeyEntry{"Caps Lock", 0x39, 0x39, 0x003A},
    KeyEntry{"F1", 0x3A, 0x7A, 0x003B},
    KeyEntry{"F2", 0x3B, 0x78, 0x003C},
    KeyEntry{"F3", 0x3C, 0x63, 0x003D},
    KeyEntry{"F4", 0x3D, 0x76, 0x003E},
    KeyEntry{"F5", 0x3E, 0x60, 0x003F},
    KeyEntry{"F6", 0x3F, 0x61, 0x0040},
    KeyEntry{"F7", 0x40, 0x62, 0x0041},
    KeyEntry{"F8", 0x41, 0x64, 0x0042},
    KeyEntry{"F9", 0x42, 0x65, 0x0043},
    KeyEntry{"F10", 0x43, 0x6D, 0x0044},
    KeyEntry{"F11", 0x44, 0x67, 0x0057},
    KeyEntry{"F12", 0x45, 0x6F, 0x0058},
    KeyEntry{"Insert", 0x49, 0x72, 0xE052},
    KeyEntry{"Home", 0x4A, 0x73, 0xE047},
    KeyEntry{"Page Up", 0x4B, 0x74, 0xE049},
    KeyEntry{"Delete", 0x4C, 0x75, 0xE053},
    KeyEntry{"End", 0x4D, 0x77, 0xE04F},
    KeyEntry{"Page Down", 0x4E, 0x79, 0xE051},
    KeyEntry{"Right", 0x4F, 0x7C, 0xE04D},
    KeyEntry{"Left", 0x50, 0x7B, 0xE04B},
    KeyEntry{"Down", 0x51, 0x7D, 0xE050},
    KeyEntry{"Up", 0x52, 0x7E, 0xE048},
    KeyEntry{"Num Lock", 0x53, 0x47, 0xE045},
    KeyEntry{"Keypad /", 0x54, 0x4B, 0xE035},
    KeyEntry{"Keypad *", 0x55, 0x43, 0x0037},
    KeyEntry{"Keypad -", 0x56, 0x4E, 0x004A},
    KeyEntry{"Keypad +", 0x57, 0x45, 0x004E},
    KeyEntry{"Keypad Enter", 0x58, 0x4C, 0xE01C},
    KeyEntry{"Keypad 1", 0x59, 0x53, 0x004F},
    KeyEntry{"Keypad 2", 0x5A, 0x54, 0x0050},
    KeyEntry{"Keypad 3", 0x5B, 0x55, 0x0051},
    KeyEntry{"Keypad 4", 0x5C, 0x56, 0x004B},
    KeyEntry{"Keypad 5", 0x5D, 0x57, 0x004C},
    KeyEntry{"Keypad 6", 0x5E, 0x58, 0x004D},
    KeyEntry{"Keypad 7", 0x5F, 0x59, 0x0047},
    KeyEntry{"Keypad 8", 0x60, 0x5B, 0x0048},
    KeyEntry{"Keypad 9", 0x61, 0x5C, 0x0049},
    KeyEntry{"Keypad 0", 0x62, 0x52, 0x0052},
    KeyEntry{"Keypad .", 0x63, 0x41, 0x0053},
    KeyEntry{"ISO key (left of Z)", 0x64, 0x0A, 0x0056},
    KeyEntry{"Menu", 0x65, 0x6E, 0xE05D},
    KeyEntry{"Keypad =", 0x67, 0x51, 0x0059},
    KeyEntry{"F13", 0x68, 0x69, 0x0064},
    KeyEntry{"F14", 0x69, 0x6B, 0x0065},
    KeyEntry{"F15", 0x6A, 0x71, 0x0066},
    KeyEntry{"F16", 0x6B, 0x6A, 0x0067},
    KeyEntry{"F17", 0x6C, 0x40, 0x0068},
    KeyEntry{"F18", 0x6D, 0x4F, 0x0069},
    KeyEntry{"F19", 0x6E, 0x50, 0x006A},
    KeyEntry{"F20", 0x6F, 0x5A, 0x006B},
    KeyEntry{"Keypad ,", 0x85, 0x5F, 0x007E},
    KeyEntry{"JIS underscore", 0x87, 0x5E, 0x0073},
    KeyEntry{"JIS Yen", 0x89, 0x5D, 0x007D},
    KeyEntry{"Kana", 0x90, 0x68, 0x0070},
    KeyEntry{"Eisu", 0x91, 0x66, 0x007B},
    KeyEntry{"Left Control", 0xE0, 0x3B, 0x001D},
    KeyEntry{"Left Shift", 0xE1, 0x38, 0x002A},
    KeyEntry{"Left Alt", 0xE2, 0x3A, 0x0038},
    KeyEntry{"Left Meta", 0xE3, 0x37, 0xE05B},
    KeyEntry{"Right Control", 0xE4, 0x3E, 0xE01D},
    KeyEntry{"Right Shift", 0xE5, 0x3C, 0x0036},
    KeyEntry{"Right Alt", 0xE6, 0x3D, 0xE038},
    KeyEntry{"Right Meta", 0xE7, 0x36, 0xE05C},
}};

struct ScanCode {
  std::uint8_t make_code = 0;
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};

// The first entry of that usage with a scan code. Allocates nothing and takes no lock.
constexpr std::optional<ScanCode> scan_code_for_usage(std::uint16_t usage) {
  for (const KeyEntry& entry : key_table) {
    if (entry.usage != usage) continue;
    if (!entry.scan_code) return std::nullopt;
    return ScanCode{static_cast<std::uint8_t>(*entry.scan_code & 0xFF),
                    (*entry.scan_code >> 8) == 0xE0};
  }
  return std::nullopt;
}

// The usage of the first entry whose scan code has this make code and extended-ness. It runs
// inside the low-level keyboard hook: it allocates nothing and takes no lock.
constexpr std::optional<std::uint16_t> usage_for_scan_code(std::uint8_t make_code, bool extended) {
  for (const KeyEntry& entry : key_table) {
    if (!entry.scan_code) continue;
    if ((*entry.scan_code & 0xFF) == make_code && ((*entry.scan_code >> 8) == 0xE0) == extended)
      return entry.usage;
  }
  return std::nullopt;
}

}  // namespace quillmere::platform
