#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows/computer.hpp"

namespace quillmere::platform::windows {
namespace {

const std::u16string bios = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
const std::u16string version = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::uint32_t reg_expand_sz = 2;

TEST(WindowsComputer, DescribesTheModelAndOsByTheirRules) {
  struct Case {
    const char* name;
    std::optional<std::u16string> maker, product, build, display;
    DeviceDescription expected;
  };
  const Case cases[] = {
      {"product begins with the maker in another case",
       u"LENOVO",
       u"Lenovo ThinkPad X1",
       u"22631",
       u"23H2",
       {"Lenovo ThinkPad X1", "Windows 11 23H2"}},
      {"product without the maker",
       u"Dell Inc.",
       u"XPS 13",
       u"21999",
       {},
       {"Dell Inc. XPS 13", "Windows 10"}},
      {"placeholder maker in mixed case with blanks",
       u"  To Be Filled By O.E.M.  ",
       u"B550M",
       u"19045",
       {},
       {"B550M", "Windows 10"}},
      {"only a maker", u"ACME", {}, u"   +22000", u"  ", {"ACME", "Windows 11"}},
      {"placeholders only",
       u"System manufacturer",
       u"System Product Name",
       {},
       {},
       {std::nullopt, std::nullopt}},
      {"a letter after the build digits", {}, {}, u"22631a", u"23H2", {std::nullopt, std::nullopt}},
      {"a lone sign", {}, {}, u"+", {}, {std::nullopt, std::nullopt}},
      {"an overflowing build",
       {},
       {},
       u"99999999999999999999999",
       {},
       {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRegistryApi registry;
    if (c.maker) registry.set(bios, u"SystemManufacturer", *c.maker);
    if (c.product) registry.set(bios, u"SystemProductName", *c.product);
    if (c.build) registry.set(version, u"CurrentBuildNumber", *c.build);
    if (c.display) registry.set(version, u"DisplayVersion", *c.display);
    EXPECT_EQ(computer_model_and_os(registry), c.expected);
    EXPECT_EQ(registry.open_keys(), 0U);
  }
}

TEST(WindowsComputer, WhatCannotBeReadStaysEmptyAndIsLogged) {
  base::log::TestSink sink;
  SimulatedRegistryApi registry;
  registry.set(bios, u"SystemManufacturer", u"ACME", reg_expand_sz);
  registry.set(bios, u"SystemProductName", u"Rocket");
  registry.fail_read(u"SystemProductName", 5);
  registry.set(version, u"CurrentBuildNumber", u"22631a");
  EXPECT_EQ(computer_model_and_os(registry), (DeviceDescription{}));
  EXPECT_TRUE(sink.contains(base::log::Level::Debug, "quillmere_platform::windows",
                            "a device-description registry value is absent"));
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_platform::windows",
                            "could not read a device-description registry value"));
  auto version_warning = sink.find(base::log::Level::Warn, "quillmere_platform::windows",
                                   "could not read the Windows version");
  ASSERT_EQ(version_warning.size(), 1U);
  EXPECT_EQ(version_warning[0].field("build"), "22631a");
  auto closing = sink.find(base::log::Level::Debug, "quillmere_platform::windows",
                           "read this computer's model and OS");
  ASSERT_EQ(closing.size(), 1U);
  EXPECT_EQ(closing[0].field("description"), "DeviceDescription { model: None, os: None }");

  sink.clear();
  SimulatedRegistryApi closed;
  closed.fail_open(bios, 5);
  closed.set(version, u"CurrentBuildNumber", u"22631");
  EXPECT_EQ(computer_model_and_os(closed), (DeviceDescription{std::nullopt, "Windows 11"}));
  auto open_warning = sink.find(base::log::Level::Warn, "quillmere_platform::windows",
                                "could not open a registry key for the device description");
  ASSERT_EQ(open_warning.size(), 1U);
  EXPECT_EQ(open_warning[0].field("status"), "5");
  EXPECT_EQ(debug_form({"Dell \"XPS\"", std::nullopt}),
            "DeviceDescription { model: Some(\"Dell \\\"XPS\\\"\"), os: None }");
}

TEST(WindowsComputer, ThisMachineReportsAWindowsVersion) {
  // The simulated registry's "Windows 11 23H2" here, the real registry's on Windows (Wine 8
  // reports "Windows 10").
  const auto os = computer_model_and_os().os;
  ASSERT_TRUE(os);
  EXPECT_TRUE(os->starts_with("Windows 1")) << *os;
}

}  // namespace
}  // namespace quillmere::platform::windows
