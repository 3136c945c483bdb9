#include "quillmere/configurator_kit/portal_picker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::configurator_kit {
namespace {

PortalOption option(std::string key, std::string name, bool in_use = true, bool usable = true,
                    std::optional<PortalDeclaration> declaration = PortalDeclaration{}) {
  PortalOption o;
  o.key = std::move(key);
  o.name = std::move(name);
  o.in_use = in_use;
  o.usable = usable;
  o.declaration = std::move(declaration);
  return o;
}

PortalCatalogueState catalogue(std::vector<PortalOption> portals, std::vector<Text> favourites = {},
                               std::vector<SharedMap<PortalSettings>::Entry> settings = {}) {
  return PortalCatalogueState{
      SharedList<PortalOption>(std::move(portals)),
      PortalChoice{PortalChoiceMode::Same, "spiral", SharedList<Text>(std::move(favourites))},
      SharedMap<PortalSettings>(std::move(settings))};
}

std::vector<std::string> keys(const std::vector<PickerPortal>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key.value_or("?"));
  return out;
}

std::vector<std::string> names(const std::vector<PickerPalette>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name.value_or("?"));
  return out;
}

TEST(PortalPicker, EntriesFavouritesAndSections) {
  PortalOption unnamed = option("bare", "");
  unnamed.name.reset();
  const PortalPicker picker(
      catalogue({option("spiral", "Spiral"), option("no_decl", "X", true, true, std::nullopt),
                 option("unused", "U", false), option("broken", "B", true, false),
                 option("ripple", "Ripple Café"), unnamed},
                {"ripple", "Spiral"}));
  EXPECT_EQ(keys(picker.entries()), (std::vector<std::string>{"spiral", "ripple", "bare"}));
  EXPECT_EQ(picker.entries()[2].name, "bare");  // no name: the key
  EXPECT_EQ(keys(picker.favourites()), (std::vector<std::string>{"ripple"}));

  auto [favs, others] = picker.sections("  ");
  EXPECT_EQ(keys(favs), (std::vector<std::string>{"ripple"}));
  EXPECT_EQ(keys(others), (std::vector<std::string>{"spiral", "bare"}));
  auto [cafe_favs, cafe_others] = picker.sections(" CAFE ");  // case and accent ignored
  EXPECT_EQ(keys(cafe_favs), (std::vector<std::string>{"ripple"}));
  EXPECT_TRUE(cafe_others.empty());
  auto [none, rest] =
      PortalPicker(catalogue({option("a", "Alpha"), option("b", "Beta")})).sections("");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(keys(rest), (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(PortalPicker(std::nullopt).entries().empty());
}

PortalDeclaration declaration() {
  PortalDeclaration d;
  d.slots = SharedList<PortalSlot>({PortalSlot{"glow", "Glow"}, PortalSlot{"rim", "Rim"}});
  d.palettes = SharedList<DeclaredPalette>(
      {DeclaredPalette{"Warm", ColourMap({{"glow", {255, 128, 0}}, {"rim", {1, 2, 3}}})},
       DeclaredPalette{"Cold", ColourMap({{"glow", {0, 0, 255}}})}});
  return d;
}

TEST(PortalPicker, PaletteRowsWithEditsEnabledAndSelected) {
  PortalSettings settings;
  settings.palette = "Cold";
  settings.enabled_palettes = SharedList<Text>({"Mine", "Nope", "Cold"});
  settings.palette_edits = SharedMap<ColourMap>(
      {{"Cold", ColourMap({{"rim", {9, 9, 9}}})}, {"Warm", ColourMap({{"glow", {255, 128, 0}}})}});
  settings.user_palettes =
      SharedList<UserPalette>({UserPalette{"Mine", ColourMap({{"rim", {7, 7, 7}}})}});
  const PortalPicker picker(catalogue({option("spiral", "Spiral", true, true, declaration())}, {},
                                      {{"spiral", settings}}));
  const auto rows = picker.palettes(picker.entries()[0]);
  ASSERT_EQ(names(rows), (std::vector<std::string>{"Warm", "Cold", "Mine"}));
  EXPECT_EQ(rows[0].colors, (std::vector<Colour>{{255, 128, 0}, {1, 2, 3}}));
  EXPECT_TRUE(rows[0].declared);
  EXPECT_FALSE(rows[0].edited);  // the edit gives the declared colour again
  // Cold has no rim of its own: the first declared palette's, then the user's edit over it.
  EXPECT_EQ(rows[1].colors, (std::vector<Colour>{{0, 0, 255}, {9, 9, 9}}));
  EXPECT_TRUE(rows[1].edited);
  EXPECT_EQ(rows[2].colors, (std::vector<Colour>{{255, 128, 0}, {7, 7, 7}}));
  EXPECT_FALSE(rows[2].declared || rows[2].edited);
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_TRUE(rows[1].enabled && rows[2].enabled);
  EXPECT_FALSE(rows[0].selected);
  EXPECT_TRUE(rows[1].selected);

  // A Portal without settings: every row enabled, the first selected.
  const PortalPicker plain(catalogue({option("spiral", "Spiral", true, true, declaration())}));
  const auto defaults = plain.palettes(plain.entries()[0]);
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_TRUE(defaults[0].enabled && defaults[1].enabled);
  EXPECT_TRUE(defaults[0].selected);
  EXPECT_FALSE(defaults[1].selected);
}

TEST(PortalPicker, StagePalette) {
  PortalSettings random;
  random.random_palettes = true;
  random.user_palettes =
      SharedList<UserPalette>({UserPalette{"A", {}}, UserPalette{"B", {}}, UserPalette{"C", {}}});
  PortalDeclaration none;
  const PortalPicker picker(
      catalogue({option("p", "P", true, true, none), option("q", "Q", true, true, none)}, {},
                {{"p", random}}));
  const PickerPortal& p = picker.entries()[0];
  struct Case {
    std::int64_t stage;
    const char* name;
  };
  for (const auto& c : {Case{0, "A"}, Case{4, "B"}, Case{-1, "C"}, Case{-4, "C"}})
    EXPECT_EQ(picker.stage_palette(p, c.stage)->name, c.name) << c.stage;
  // No palette declared and none of the user's: no row, random or not.
  EXPECT_FALSE(picker.stage_palette(picker.entries()[1], 0));

  random.random_palettes = false;
  random.palette = "B";
  const PortalPicker selected(catalogue({option("p", "P", true, true, none)}, {}, {{"p", random}}));
  EXPECT_EQ(selected.stage_palette(selected.entries()[0], 7)->name, "B");
}

TEST(PortalPicker, ColourComparisons) {
  using L = std::vector<Colour>;
  EXPECT_TRUE(PortalPicker::same_colors(L{}, L{}));
  EXPECT_TRUE(PortalPicker::same_colors(L{{255, 128, 0}}, L{{255, 128, 0}}));
  EXPECT_FALSE(PortalPicker::same_colors(L{{255, 128, 0}}, L{{255, 128, 0, 255}}));
  EXPECT_FALSE(PortalPicker::same_colors(L{{255, 128, 0}}, L{{0, 128, 255}}));
  EXPECT_TRUE(PortalPicker::same_colors(L{{}}, L{{}}));
  EXPECT_FALSE(PortalPicker::same_colors(L{{1, 2, 3}, {4, 5, 6}}, L{{4, 5, 6}, {1, 2, 3}}));
  EXPECT_FALSE(PortalPicker::same_colors(L{{1, 2, 3}}, L{{1, 2, 3}, {1, 2, 3}}));

  PickerPalette a{"Warm", L{{1, 2, 3}}, true, false, true, false};
  PickerPalette b = a;
  EXPECT_EQ(a, b);
  b.selected = true;
  EXPECT_NE(a, b);
}

TEST(ColorPickerSync, RemembersPicksAndSkipsEchoes) {
  const Colour c1{1, 0, 0}, c2{2, 0, 0}, c3{3, 0, 0}, c4{4, 0, 0};
  ColorPickerSync sync;
  sync.show(c1);
  EXPECT_FALSE(sync.pick(c1));  // the colour it shows already
  EXPECT_TRUE(sync.pick(c2));
  EXPECT_TRUE(sync.pick(c3));
  EXPECT_FALSE(sync.needs_showing(c1));  // any remembered colour, not only the last
  EXPECT_FALSE(sync.needs_showing(c3));
  EXPECT_TRUE(sync.needs_showing(c4));
  EXPECT_TRUE(sync.needs_showing(c1));  // c4 alone is remembered now

  ColorPickerSync bounded;
  for (std::uint8_t i = 0; i <= ColorPickerSync::capacity; ++i) EXPECT_TRUE(bounded.pick({i}));
  EXPECT_TRUE(bounded.needs_showing({0}));  // the oldest was dropped past 64
}

}  // namespace
}  // namespace quillmere::configurator_kit
