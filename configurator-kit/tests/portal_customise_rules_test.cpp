// Tests of the customise panel's rules: slider texts and ranges, signatures and notices.

#include "quillmere/configurator_kit/portal_customise_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere::configurator_kit {
namespace {

PickerPalette palette(std::string name, std::vector<Colour> colours, bool selected = false) {
  PickerPalette p;
  p.name = std::move(name);
  p.colors = std::move(colours);
  p.selected = selected;
  return p;
}

PickerPortal two_slots() {
  PickerPortal p;
  p.key = "aurora";
  p.declaration.slots =
      SharedList<PortalSlot>({PortalSlot{"glow", "Glow"}, PortalSlot{"base", "Base"}});
  return p;
}

TEST(SliderText, WholeAndLargeValuesRoundHalfToEvenOthersKeepOneDecimal) {
  const struct {
    double value;
    const char* unit;
    const char* point;
    const char* text;
  } cases[] = {
      {12.4, "", ".", "12"},
      {10.5, "", ".", "10"},
      {11.5, "", ".", "12"},
      {9.5, "", ".", "9.5"},
      {9.96, "", ".", "10.0"},
      {50, "%", ".", "50 %"},
      {-3.25, "ms", ",", "-3,3 ms"},
      {0.05, "", ".", "0.1"},
      {-0.04, "", ".", "0.0"},
      {-12.5, "", ".", "-12"},
      {0, "pt", ".", "0 pt"},
      {1e30, "", ".", "9223372036854775807"},
      {-1e30, "", ".", "-9223372036854775808"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SliderText::format(c.value, c.unit, c.point), c.text) << c.value;
}

TEST(SliderRange, AnEmptyRangeGetsATinyOneAndStepsOfATwoHundredth) {
  const auto r = SliderRange::of(PortalSlider{"k", "K", "", 5, 5, 5});
  EXPECT_DOUBLE_EQ(r.maximum, 5.000000001);
  EXPECT_NEAR(r.step, 0.000000001 / 200, 1e-18);
  const auto wide = SliderRange::of(PortalSlider{"k", "K", "", -10, 30, 0});
  EXPECT_DOUBLE_EQ(wide.step, 0.2);
  EXPECT_DOUBLE_EQ(wide.large_change, 4);
  EXPECT_TRUE(std::isnan(SliderRange::of(PortalSlider{"k", "K", "", 0, std::nan(""), 0}).maximum));
}

TEST(CustomiseRules, AddPaletteTakesTheFirstFreeNameAndCopiesThePaletteInUse) {
  const Loc loc("en");
  const std::vector<PickerPalette> palettes = {
      palette("My Palette 1", {{1, 2, 3}, {4, 5, 6}}),
      palette("Dusk", {{7, 8, 9}}, true),
      palette("My Palette 3", {}),
  };
  const auto add = CustomiseRules::new_palette(loc, two_slots(), palettes);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->name, "My Palette 2");
  ASSERT_EQ(add->colors.size(), 2u);
  EXPECT_EQ(add->colors.entries()[0], (std::pair<std::string, Colour>{"glow", {7, 8, 9}}));
  // The palette in use has no second colour: white.
  EXPECT_EQ(add->colors.entries()[1], (std::pair<std::string, Colour>{"base", {255, 255, 255}}));

  // Without any palette every slot is white.
  const auto blank = CustomiseRules::new_palette(loc, two_slots(), {});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name, "My Palette 1");
  for (const auto& [slot, colour] : blank->colors.entries())
    EXPECT_EQ(colour, (Colour{255, 255, 255}));

  std::vector<PickerPalette> full;
  for (int i = 1; i <= 1000; ++i) full.push_back(palette("My Palette " + std::to_string(i), {}));
  EXPECT_FALSE(CustomiseRules::new_palette(loc, two_slots(), full));
}

TEST(CustomiseRules, RenameSendsOnlyANewTrimmedNameOfAUserPalette) {
  EXPECT_EQ(CustomiseRules::rename_target(false, "  Night  ", "Day"), "Night");
  EXPECT_FALSE(CustomiseRules::rename_target(false, " Day ", "Day"));
  EXPECT_FALSE(CustomiseRules::rename_target(false, "   ", "Day"));
  EXPECT_FALSE(CustomiseRules::rename_target(true, "Night", "Day"));
}

TEST(CustomiseRules, SignaturesAndResetStyle) {
  const std::vector<PickerPalette> ab = {palette("a", {}), palette("b", {})};
  EXPECT_NE(CustomiseRules::palette_signature(false, {}, ab),
            CustomiseRules::palette_signature(true, {}, ab));
  EXPECT_NE(CustomiseRules::palette_signature(false, {}, ab),
            CustomiseRules::palette_signature(false, std::string("a"), ab));
  EXPECT_EQ(
      CustomiseRules::palette_signature(false, {}, ab),
      CustomiseRules::palette_signature(false, {}, {palette("a", {{1, 1, 1}}), palette("b", {})}));

  PortalSettings nothing;
  PickerSlider at_default{PortalSlider{"s", "S", "", 0, 10, 4}, 4};
  EXPECT_FALSE(CustomiseRules::reset_style_enabled(nothing, {}));
  EXPECT_FALSE(CustomiseRules::reset_style_enabled(nothing, {at_default}));
  PickerSlider moved = at_default;
  moved.value = 5;
  EXPECT_TRUE(CustomiseRules::reset_style_enabled(nothing, {moved}));
  moved.value = std::nan("");
  EXPECT_TRUE(CustomiseRules::reset_style_enabled(nothing, {moved}));
  PortalSettings stored;
  stored.style = SharedMap<double>({{"gone", 1.0}});
  EXPECT_TRUE(CustomiseRules::reset_style_enabled(stored, {}));
}

TEST(Notices, TheMissingChoiceFirstThenNewerBuiltinsThenSkippedPackages) {
  const Loc loc("en");
  PortalOption spiral;
  spiral.key = "spiral";
  spiral.name = "Spiral";
  spiral.usable = true;
  spiral.in_use = true;
  spiral.declaration = PortalDeclaration{};
  const PortalPicker picker(
      PortalCatalogueState{SharedList<PortalOption>({spiral}),
                           PortalChoice{PortalChoiceMode::Same, "nebula", SharedList<Text>({})},
                           SharedMap<PortalSettings>({})});
  ASSERT_TRUE(picker.choice_missing());
  const auto notices =
      Notices::of(loc, picker, {NewerBuiltin{"spiral", "Spiral", "1.0", std::nullopt}},
                  {SkippedPackage{"a", "Alpha", PortalPackageSource::User, "bad zip"},
                   SkippedPackage{"b", "Beta", PortalPackageSource::User, "too large"}});
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0],
            "The group's choice, nebula, has no package on this PC. Screens without it draw the "
            "spiral. Picking a Portal replaces the choice.");
  EXPECT_EQ(notices[1],
            "Spiral: your copy (version 1.0) is used, but Quillmere includes a newer one (version "
            "unknown). Remove your copy to use the built-in one.");
  EXPECT_EQ(notices[2], "Alpha was skipped: bad zip");
  EXPECT_EQ(notices[3], "Beta was skipped: too large");
}

// The built-in spiral refused by an older Windows: its notice in the window's language, and the
// page told that no spiral stands in (only the built-in package of that key counts).
TEST(Notices, ASkippedBuiltInSpiralIsNamedInTheWindowsLanguage) {
  const SkippedPackage spiral{"spiral", "Spiral", PortalPackageSource::BuiltIn,
                              "needs Windows 10.0.22000"};
  EXPECT_EQ(Notices::skipped(Loc("ru"), spiral),
            "Пропущено: Spiral. Причина: требуется Windows 10.0.22000 или новее");
  EXPECT_EQ(Notices::skipped(Loc("en"), spiral), "Spiral was skipped: needs Windows 10.0.22000");
  EXPECT_TRUE(
      Notices::spiral_skipped({SkippedPackage{"a", "A", PortalPackageSource::User, "x"}, spiral}));
  EXPECT_FALSE(Notices::spiral_skipped(
      {SkippedPackage{"spiral", "Spiral", PortalPackageSource::User, "bad zip"}}));
  EXPECT_FALSE(Notices::spiral_skipped({}));
}

}  // namespace
}  // namespace quillmere::configurator_kit
