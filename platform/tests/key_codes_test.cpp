#include "quillmere/platform/key_codes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace quillmere::platform {
namespace {

TEST(KeyCodes, TableIsOrderedAndUnique) {
  std::set<std::uint16_t> usages, mac_codes, scan_codes;
  std::uint16_t previous = 0;
  int extended = 0;
  for (const KeyEntry& entry : key_table) {
    SCOPED_TRACE(entry.name);
    EXPECT_GT(entry.usage, previous);
    previous = entry.usage;
    ASSERT_TRUE(entry.mac_code && entry.scan_code);
    EXPECT_TRUE(usages.insert(entry.usage).second);
    EXPECT_TRUE(mac_codes.insert(*entry.mac_code).second);
    EXPECT_TRUE(scan_codes.insert(*entry.scan_code).second);
    const std::uint16_t high = *entry.scan_code >> 8;
    EXPECT_TRUE(high == 0 || high == 0xE0);
    extended += high == 0xE0;
  }
  EXPECT_EQ(key_table.size(), 116u);
  EXPECT_EQ(extended, 18);
}

TEST(KeyCodes, EveryUsageRoundTripsThroughItsScanCode) {
  for (const KeyEntry& entry : key_table) {
    SCOPED_TRACE(entry.name);
    const auto scan = scan_code_for_usage(entry.usage);
    ASSERT_TRUE(scan);
    EXPECT_EQ(usage_for_scan_code(scan->make_code, scan->extended), entry.usage);
  }
}

TEST(KeyCodes, Lookups) {
  struct Case {
    const char* name;
    std::uint8_t make_code;
    bool extended;
    std::optional<std::uint16_t> usage;
  };
  const Case cases[] = {
      {"Return", 0x1C, false, 0x28},
      {"Keypad Enter", 0x1C, true, 0x58},
      {"Keypad 0", 0x52, false, 0x62},
      {"Insert", 0x52, true, 0x49},
      {"Pause is not a key", 0x45, false, std::nullopt},
      {"Print Screen is not a key", 0x37, true, std::nullopt},
      {"Kana", 0x70, false, 0x90},
      {"Eisu", 0x7B, false, 0x91},
      {"0x79 is nothing", 0x79, false, std::nullopt},
      {"Num Lock", 0x45, true, 0x53},
      {"Keypad *", 0x37, false, 0x55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage_for_scan_code(c.make_code, c.extended), c.usage);
  }

  EXPECT_EQ(scan_code_for_usage(0x04), (ScanCode{0x1E, false}));  // A
  EXPECT_EQ(scan_code_for_usage(0xE3), (ScanCode{0x5B, true}));   // Left Meta
  EXPECT_EQ(scan_code_for_usage(0x53), (ScanCode{0x45, true}));   // Num Lock
  for (std::uint32_t usage : {0x00u, 0x32u, 0x46u, 0x47u, 0x48u, 0xE8u, 0x100u, 0xFFFFu}) {
    SCOPED_TRACE(usage);
    EXPECT_EQ(scan_code_for_usage(static_cast<std::uint16_t>(usage)), std::nullopt);
  }
}

// The lookups run inside the keyboard hook; being usable in constant evaluation shows they touch
// neither the heap nor a lock.
static_assert(usage_for_scan_code(0x1E, false) == 0x04);
static_assert(scan_code_for_usage(0xE7) == ScanCode{0x5C, true});

}  // namespace
}  // namespace quillmere::platform
