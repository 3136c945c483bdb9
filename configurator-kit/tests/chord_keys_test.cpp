// Tests of the chord recorder's key table.

#include "quillmere/configurator_kit/chord_keys.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quillmere::configurator_kit {
namespace {

TEST(ChordKeys, TableHoldsEveryKeyOnce) {
  const auto rows = ChordKeys::rows();
  ASSERT_EQ(rows.size(), 108u);
  std::set<std::int32_t> scans;
  std::set<std::uint16_t> keys;
  for (const auto& row : rows) {
    scans.insert(row.scan_code);
    keys.insert(row.key_code);
    EXPECT_EQ(ChordKeys::name_of(row.key_code), row.name);
    EXPECT_EQ(ChordKeys::from_scan_code(row.scan_code, false, 1), (Chord{row.key_code, 1}))
        << row.name;
  }
  EXPECT_EQ(scans.size(), 108u);
  EXPECT_EQ(keys.size(), 108u);
}

TEST(ChordKeys, Lookups) {
  struct Case {
    const char* name;
    std::int32_t scan;
    bool extended;
    std::optional<std::uint16_t> key;
    const char* key_name;
  };
  const Case cases[] = {
      {"return", 0x1C, false, 40, "Return"},
      {"keypad_enter", 0xE01C, false, 88, "Keypad Enter"},
      {"keypad_enter_by_flag", 0x1C, true, 88, "Keypad Enter"},
      {"slash", 0x35, false, 56, "/"},
      {"keypad_slash", 0x35, true, 84, "Keypad /"},
      {"num_lock_extended", 0xE045, false, 0x53, "Num Lock"},
      {"num_lock_plain_absent", 0x45, false, std::nullopt, nullptr},
      {"right_arrow", 0x4D, true, 0x4F, "Right"},
      {"kana", 0x70, false, 0x90, "Kana"},
      {"unknown", 0x5B, false, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const auto chord = ChordKeys::from_scan_code(c.scan, c.extended, 3);
    if (!c.key) {
      EXPECT_FALSE(chord) << c.name;
      continue;
    }
    ASSERT_TRUE(chord) << c.name;
    EXPECT_EQ(chord->key, *c.key) << c.name;
    EXPECT_EQ(chord->modifiers, 3u) << c.name;
    EXPECT_EQ(ChordKeys::name_of(*c.key), c.key_name) << c.name;
  }
  EXPECT_FALSE(ChordKeys::from_scan_code(0x1E, false, 0));  // a chord needs a modifier
  EXPECT_EQ(ChordKeys::name_of(75), "Page Up");
  for (std::uint16_t absent : {70, 71, 72, 0x32, 225}) EXPECT_FALSE(ChordKeys::name_of(absent));
}

TEST(ChordKeys, DisplayNames) {
  EXPECT_EQ(ChordKeys::display_name(Chord{0x0E, 3}), "Ctrl+Shift+K");
  EXPECT_EQ(ChordKeys::display_name(Chord{0x3E, 15}), "Ctrl+Alt+Shift+Win+F5");
  EXPECT_EQ(ChordKeys::display_name(Chord{225, 4}), "Alt+#225");
  EXPECT_EQ(ChordKeys::display_name(Chord{0x29, 1}), "Ctrl+Escape");
}

}  // namespace
}  // namespace quillmere::configurator_kit
