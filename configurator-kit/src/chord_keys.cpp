// The chord recorder's key table, looked up by scan code and by the key's name.

#include "quillmere/configurator_kit/chord_keys.hpp"

#include <array>
#include <unordered_map>

namespace quillmere::configurator_kit {

namespace {

// In table order; the usages between 0x04 and 0x91 that have no row (0x32, 0x46-0x48, 0x66,
// 0x70-0x84, 0x86, 0x88, 0x8A-0x8F) and the modifier keys cannot be recorded.
constexpr std::array<ChordKeys::Row, 108> table{{
    {"A", 0x1E, 0x04},
    {"B", 0x30, 0x05},
    {"C", 0x2E, 0x06},
    {"D", 0x20, 0x07},
    {"E", 0x12, 0x08},
    {"F", 0x21, 0x09},
    {"G", 0x22, 0x0A},
    {"H", 0x23, 0x0B},
    {"I", 0x17, 0x0C},
    {"J", 0x24, 0x0D},
    {"K", 0x25, 0x0E},
    {"L", 0x26, 0x0F},
    {"M", 0x32, 0x10},
    {"N", 0x31, 0x11},
    {"O", 0x18, 0x12},
    {"P", 0x19, 0x13},
    {"Q", 0x10, 0x14},
    {"R", 0x13, 0x15},
    {"S", 0x1F, 0x16},
    {"T", 0x14, 0x17},
    {"U", 0x16, 0x18},
    {"V", 0x2F, 0x19},
    {"W", 0x11, 0x1A},
    {"X", 0x2D, 0x1B},
    {"Y", 0x15, 0x1C},
    {"Z", 0x2C, 0x1D},
    {"1", 0x02, 0x1E},
    {"2", 0x03, 0x1F},
    {"3", 0x04, 0x20},
    {"4", 0x05, 0x21},
    {"5", 0x06, 0x22},
    {"6", 0x07, 0x23},
    {"7", 0x08, 0x24},
    {"8", 0x09, 0x25},
    {"9", 0x0A, 0x26},
    {"0", 0x0B, 0x27},
    {"Return", 0x1C, 0x28},
    {"Escape", 0x01, 0x29},
    {"Backspace", 0x0E, 0x2A},
    {"Tab", 0x0F, 0x2B},
    {"Space", 0x39, 0x2C},
    {"-", 0x0C, 0x2D},
    {"=", 0x0D, 0x2E},
    {"[", 0x1A, 0x2F},
    {"]", 0x1B, 0x30},
    {"Backslash", 0x2B, 0x31},
    {";", 0x27, 0x33},
    {"'", 0x28, 0x34},
    {"` (left of 1)", 0x29, 0x35},
    {",", 0x33, 0x36},
    {".", 0x34, 0x37},
    {"/", 0x35, 0x38},
    {"Caps Lock", 0x3A, 0x39},
    {"F1", 0x3B, 0x3A},
    {"F2", 0x3C, 0x3B},
    {"F3", 0x3D, 0x3C},
    {"F4", 0x3E, 0x3D},
    {"F5", 0x3F, 0x3E},
    {"F6", 0x40, 0x3F},
    {"F7", 0x41, 0x40},
    {"F8", 0x42, 0x41},
    {"F9", 0x43, 0x42},
    {"F10", 0x44, 0x43},
    {"F11", 0x57, 0x44},
    {"F12", 0x58, 0x45},
    {"Insert", 0xE052, 0x49},
    {"Home", 0xE047, 0x4A},
    {"Page Up", 0xE049, 0x4B},
    {"Delete", 0xE053, 0x4C},
    {"End", 0xE04F, 0x4D},
    {"Page Down", 0xE051, 0x4E},
    {"Right", 0xE04D, 0x4F},
    {"Left", 0xE04B, 0x50},
    {"Down", 0xE050, 0x51},
    {"Up", 0xE048, 0x52},
    {"Num Lock", 0xE045, 0x53},
    {"Keypad /", 0xE035, 0x54},
    {"Keypad *", 0x37, 0x55},
    {"Keypad -", 0x4A, 0x56},
    {"Keypad +", 0x4E, 0x57},
    {"Keypad Enter", 0xE01C, 0x58},
    {"Keypad 1", 0x4F, 0x59},
    {"Keypad 2", 0x50, 0x5A},
    {"Keypad 3", 0x51, 0x5B},
    {"Keypad 4", 0x4B, 0x5C},
    {"Keypad 5", 0x4C, 0x5D},
    {"Keypad 6", 0x4D, 0x5E},
    {"Keypad 7", 0x47, 0x5F},
    {"Keypad 8", 0x48, 0x60},
    {"Keypad 9", 0x49, 0x61},
    {"Keypad 0", 0x52, 0x62},
    {"Keypad .", 0x53, 0x63},
    {"ISO key (left of Z)", 0x56, 0x64},
    {"Menu", 0xE05D, 0x65},
    {"Keypad =", 0x59, 0x67},
    {"F13", 0x64, 0x68},
    {"F14", 0x65, 0x69},
    {"F15", 0x66, 0x6A},
    {"F16", 0x67, 0x6B},
    {"F17", 0x68, 0x6C},
    {"F18", 0x69, 0x6D},
    {"F19", 0x6A, 0x6E},
    {"F20", 0x6B, 0x6F},
    {"Keypad ,", 0x7E, 0x85},
    {"JIS underscore", 0x73, 0x87},
    {"JIS Yen", 0x7D, 0x89},
    {"Kana", 0x70, 0x90},
    {"Eisu", 0x7B, 0x91},
}};

// Both maps are built once, before the first lookup, and never change afterwards.
struct Maps {
  std::unordered_map<std::int32_t, std::uint16_t> key_code_by_scan_code;
  std::unordered_map<std::uint16_t, std::string_view> name_by_key_code;

  Maps() {
    for (const auto& row : table) {
      key_code_by_scan_code.emplace(row.scan_code, row.key_code);
      name_by_key_code.emplace(row.key_code, row.name);
    }
  }
};

const Maps& maps() {
  static const Maps built;
  return built;
}

}  // namespace

std::span<const ChordKeys::Row> ChordKeys::rows() { return table; }

std::optional<Chord> ChordKeys::from_scan_code(std::int32_t scan_code, bool extended,
                                               std::uint32_t modifiers) {
  if (modifiers == 0) return std::nullopt;
  const std::int32_t code = extended ? (scan_code | 0xE000) : scan_code;
  const auto& by_scan = maps().key_code_by_scan_code;
  const auto found = by_scan.find(code);
  if (found == by_scan.end()) return std::nullopt;
  return Chord{found->second, modifiers};
}

std::optional<std::string_view> ChordKeys::name_of(std::uint16_t key_code) {
  const auto& by_key = maps().name_by_key_code;
  const auto found = by_key.find(key_code);
  if (found == by_key.end()) return std::nullopt;
  return found->second;
}

std::string ChordKeys::display_name(const Chord& chord) {
  std::string out;
  auto part = [&out](std::string_view p) {
    if (!out.empty()) out += '+';
    out += p;
  };
  if (chord.modifiers & 1) part("Ctrl");
  if (chord.modifiers & 4) part("Alt");
  if (chord.modifiers & 2) part("Shift");
  if (chord.modifiers & 8) part("Win");
  if (auto name = name_of(chord.key)) {
    part(*name);
  } else {
    part("#" + std::to_string(chord.key));
  }
  return out;
}

}  // namespace quillmere::configurator_kit
