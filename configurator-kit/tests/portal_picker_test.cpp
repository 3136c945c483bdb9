// Tests of the Portal picker: sections, search, palettes and the colour picker's guard.

#include "quillmere/configurator_kit/portal_picker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/portal_picker_model.hpp"
#include "quillmere/domain/portal_settings.hpp"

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
  EXPECT_EQ(keys(picker.portals()), (std::vector<std::string>{"spiral", "ripple", "bare"}));
  EXPECT_EQ(picker.portals()[2].name, "bare");  // no name: the key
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

  EXPECT_TRUE(PortalPicker(std::nullopt).portals().empty());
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
  const auto rows = picker.palettes(picker.portals()[0]);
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
  const auto defaults = plain.palettes(plain.portals()[0]);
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
  const PickerPortal& p = picker.portals()[0];
  struct Case {
    std::int64_t stage;
    const char* name;
  };
  for (const auto& c : {Case{0, "A"}, Case{4, "B"}, Case{-1, "C"}, Case{-4, "C"}})
    EXPECT_EQ(picker.stage_palette(p, c.stage)->name, c.name) << c.stage;
  // No palette declared and none of the user's: no row, random or not.
  EXPECT_FALSE(picker.stage_palette(picker.portals()[1], 0));

  random.random_palettes = false;
  random.palette = "B";
  const PortalPicker selected(catalogue({option("p", "P", true, true, none)}, {}, {{"p", random}}));
  EXPECT_EQ(selected.stage_palette(selected.portals()[0], 7)->name, "B");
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

// ---- palette edits

std::string written(const PaletteEdit& edit) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact,
                           base::json::JsonWriter::Floats::Shortest);
  edit.write(w);
  return w.take();
}

// Every kind byte for byte, and what the Node reads from those bytes.
TEST(PaletteEdit, WritesEachKindAsTheNodeReadsIt) {
  namespace d = domain::palette_edit;
  using E = PaletteEdit;
  const ColourMap two({{"glow", {200, 255, 225}}, {"base", {40, 255, 130}}});
  struct Case {
    PaletteEdit edit;
    const char* text;
    domain::PaletteEdit read;
  };
  const Case cases[] = {
      {{E::Select{"Warm"}}, R"({"type":"Select","data":"Warm"})", d::Select{"Warm"}},
      {{E::SetRandom{true}}, R"({"type":"SetRandom","data":true})", d::SetRandom{true}},
      {{E::SetEnabled{"Warm", false}},
       R"({"type":"SetEnabled","data":{"palette":"Warm","enabled":false}})",
       d::SetEnabled{"Warm", false}},
      // The map's own order, not the keys' order.
      {{E::SetColors{"Boreal", two}},
       R"({"type":"SetColors","data":{"palette":"Boreal","colors":{"glow":[200,255,225],"base":[40,255,130]}}})",
       d::SetColors{"Boreal", {{"glow", {200, 255, 225}}, {"base", {40, 255, 130}}}}},
      {{E::Reset{"Warm"}}, R"({"type":"Reset","data":"Warm"})", d::Reset{"Warm"}},
      {{E::Add{"Mine \"2\"", ColourMap(std::vector<ColourMap::Entry>{})}},
       R"({"type":"Add","data":{"name":"Mine \"2\"","colors":{}}})",
       d::Add{"Mine \"2\"", {}}},
      {{E::Rename{"Old", "New"}},
       R"({"type":"Rename","data":{"palette":"Old","name":"New"}})",
       d::Rename{"Old", "New"}},
      {{E::Remove{"Mine"}}, R"({"type":"Remove","data":"Mine"})", d::Remove{"Mine"}},
  };
  for (const Case& c : cases) {
    const std::string text = written(c.edit);
    EXPECT_EQ(text, c.text);
    auto read = base::json::read_text<domain::PaletteEdit>(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, c.read) << text;
  }
  // A colour is written with all of its bytes, however many.
  EXPECT_EQ(written({E::SetColors{"W", ColourMap({{"a", {1, 2, 3, 4}}, {"b", {}}})}}),
            R"({"type":"SetColors","data":{"palette":"W","colors":{"a":[1,2,3,4],"b":[]}}})");
  // Equal kind and fields; colour maps by identity.
  EXPECT_EQ((PaletteEdit{E::Select{"a"}}), (PaletteEdit{E::Select{"a"}}));
  EXPECT_NE((PaletteEdit{E::Select{"a"}}), (PaletteEdit{E::Reset{"a"}}));
  EXPECT_EQ((PaletteEdit{E::SetColors{"a", two}}), (PaletteEdit{E::SetColors{"a", two}}));
}

// ---- the choice, the pool and the states

TEST(PortalPicker, StatesChoiceAndPool) {
  // No catalogue: waiting, the default choice, nothing selected and nothing missing.
  const PortalPicker waiting(std::nullopt);
  EXPECT_EQ(waiting.state(), PickerState::Waiting);
  EXPECT_EQ(waiting.choice().portal, "spiral");
  EXPECT_FALSE(waiting.selected());
  EXPECT_FALSE(waiting.choice_missing());

  // Nothing offered: empty, and a missing choice is not reported.
  const PortalPicker empty(catalogue({option("x", "X", false), option("y", "Y", true, false),
                                      option("z", "Z", true, true, std::nullopt)}));
  EXPECT_EQ(empty.state(), PickerState::Empty);
  EXPECT_FALSE(empty.selected());
  EXPECT_FALSE(empty.choice_missing());

  PortalCatalogueState state = catalogue({option("a", "A"), option("b", "B")}, {"gone"});
  const PortalPicker missing(state);
  EXPECT_EQ(missing.state(), PickerState::Ready);
  EXPECT_TRUE(missing.choice_missing());  // "spiral" has no package here
  EXPECT_TRUE(missing.in_pool("spiral"));
  EXPECT_FALSE(missing.in_pool("a"));

  state.choice = PortalChoice{PortalChoiceMode::RandomFavourite, "b", {"gone"}};
  const PortalPicker favourites(state);
  EXPECT_EQ(favourites.selected()->key, "b");
  EXPECT_FALSE(favourites.choice_missing());
  // Only a key without a package is a favourite: the pool is empty, yet that key is in it.
  EXPECT_TRUE(favourites.pool_is_empty());
  EXPECT_TRUE(favourites.in_pool("gone"));
  EXPECT_FALSE(favourites.in_pool("b"));

  state.choice = PortalChoice{PortalChoiceMode::RandomAll, "b", {}};
  EXPECT_TRUE(PortalPicker(state).in_pool("anything"));
  EXPECT_FALSE(PortalPicker(state).pool_is_empty());
}

TEST(PortalPicker, StyleValuesAndStoredSettings) {
  PortalDeclaration d;
  d.style = SharedList<PortalSlider>(
      {PortalSlider{"speed", "Speed", "%", 0, 10, 4}, PortalSlider{"size", "Size", "pt", 1, 5, 3},
       PortalSlider{"odd", "Odd", "", 8, 2, 5}, PortalSlider{"free", "Free", "", 0, 1, 7}});
  PortalSettings settings;
  settings.style = SharedMap<double>({{"speed", 12}, {"size", -3}, {"odd", 4}});
  const PortalPicker picker(catalogue(
      {option("p", "P", true, true, d), option("q", "Q", true, true, d)}, {}, {{"p", settings}}));
  auto values = [](const std::vector<PickerSlider>& sliders) {
    std::vector<double> out;
    for (const auto& s : sliders) out.push_back(s.value);
    return out;
  };
  // Above max: max; below min: min; min above max: max; nothing stored: the default, even
  // outside the bounds.
  EXPECT_EQ(values(picker.style(picker.portals()[0])), (std::vector<double>{10, 1, 2, 7}));
  EXPECT_EQ(values(picker.style(picker.portals()[1])), (std::vector<double>{4, 3, 5, 7}));
  EXPECT_EQ(&picker.settings_of("q"), &picker.settings_of("nobody"));  // the shared default
  EXPECT_FALSE(picker.random_palettes(picker.portals()[1]));
}

TEST(PortalPicker, PackageNotices) {
  PortalOption builtin = option("a", "A");
  builtin.version = "2.0";
  builtin.in_use = false;
  PortalOption mine = option("a", "Mine");
  mine.version = "1.0";
  mine.source = PortalPackageSource::User;
  mine.newer_builtin = true;
  PortalOption lone = option("b", "");
  lone.name.reset();
  lone.newer_builtin = true;
  lone.version = "3";
  lone.source = PortalPackageSource::User;
  PortalOption broken = option("c", "Broken", false, false);
  broken.skipped_reason = "the archive is damaged";
  broken.source = PortalPackageSource::User;
  const auto state = std::optional(catalogue({builtin, mine, lone, broken}));
  EXPECT_EQ(
      PortalPicker::newer_builtins(state),
      (std::vector<NewerBuiltin>{{"a", "Mine", "1.0", "2.0"}, {"b", "b", "3", std::nullopt}}));
  EXPECT_EQ(PortalPicker::skipped(state),
            (std::vector<SkippedPackage>{
                {"c", "Broken", PortalPackageSource::User, "the archive is damaged"}}));
  EXPECT_TRUE(PortalPicker::newer_builtins(std::nullopt).empty());
  EXPECT_TRUE(PortalPicker::skipped(std::nullopt).empty());
}

// ---- the colour flyout

TEST(ColorFlyoutPlacement, Frame) {
  const Bounds window{0, 0, 1000, 800};
  const Bounds stage{300, 0, 1000, 200};
  struct Case {
    const char* name;
    double w, h;
    Bounds panel, stage, window;
    Bounds frame;
  };
  const Case cases[] = {
      {"left of the panel, level with it",
       200,
       300,
       {600, 250, 1000, 700},
       stage,
       window,
       {392, 250, 592, 550}},
      {"flush left: right of the panel",
       200,
       300,
       {0, 100, 300, 700},
       stage,
       window,
       {308, 208, 508, 508}},
      {"pushed up to stay in the window",
       200,
       400,
       {600, 500, 1000, 700},
       stage,
       window,
       {392, 392, 592, 792}},
      {"shorter than asked", 200, 900, {600, 250, 1000, 700}, stage, window, {392, 208, 592, 792}},
      {"stage 16 above the bottom: no height",
       200,
       300,
       {600, 250, 1000, 700},
       {0, 0, 1000, 784},
       window,
       {392, 792, 592, 792}},
      {"window narrower than the flyout",
       300,
       100,
       {0, 0, 250, 800},
       {0, 0, 250, 100},
       {0, 0, 250, 800},
       {0, 108, 300, 208}},
      {"neither side fits: against the window's left",
       300,
       100,
       {200, 0, 700, 800},
       {0, 0, 800, 100},
       {0, 0, 800, 800},
       {0, 108, 300, 208}},
      {"a panel past the window's right: against that edge",
       300,
       100,
       {900, 0, 1000, 800},
       {0, 0, 800, 100},
       {0, 0, 800, 800},
       {500, 108, 800, 208}},
  };
  for (const Case& c : cases) {
    const Bounds b = ColorFlyoutPlacement::frame(c.w, c.h, c.panel, c.stage, c.window);
    EXPECT_EQ(b, c.frame) << c.name << ": " << b.left << " " << b.top << " " << b.right << " "
                          << b.bottom;
  }
}

// ---- seeds

TEST(PortalSubjects, Seed) {
  struct Case {
    const char* key;
    double seed;
  };
  // "café" in UTF-8 takes its bytes above 127 as unsigned.
  for (const Case& c : {Case{"", 0.6261}, Case{"a", 0.222}, Case{"abc", 0.0331},
                        Case{"caf\xC3\xA9", 0.0889}, Case{"spiral", 0.9768}})
    EXPECT_NEAR(PortalSubjects::seed(c.key), c.seed, 1e-12) << c.key;
}

}  // namespace
}  // namespace quillmere::configurator_kit
