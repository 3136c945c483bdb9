#include "quillmere/domain/portal_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace quillmere::domain {
namespace {

using PK = PaletteError::Kind;

const std::vector<std::string> slots{"accent", "primary"};
const std::vector<std::string> declared{"Dawn", "Dusk"};
const ColourMap colours{{"accent", {1, 2, 3}}, {"primary", {4, 5, 6}}};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PortalChoiceRules, ValidityAndFavourites) {
  const PortalChoice d = PortalChoice::default_choice();
  EXPECT_EQ(d.mode, PortalChoiceMode::same);
  EXPECT_EQ(d.portal, "spiral");
  EXPECT_TRUE(d.favourites.empty());
  EXPECT_TRUE(d.is_valid());

  struct Case {
    const char* name;
    std::string key;
    bool valid;
  };
  const Case keys[] = {{"64 bytes", repeat("k", 64), true},
                       {"65 bytes", repeat("k", 65), false},
                       {"empty", "", false}};
  for (const Case& c : keys) {
    SCOPED_TRACE(c.name);
    PortalChoice choice;
    choice.portal = c.key;
    EXPECT_EQ(choice.is_valid(), c.valid);
    PortalChoice fav;
    const auto set = fav.set_favourite(c.key, true);
    EXPECT_EQ(set.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(text(set.error()), "Invalid Portal key");
      EXPECT_TRUE(fav.favourites.empty());
    }
  }

  PortalChoice full;
  for (int i = 0; i < 256; ++i) full.favourites.insert("p" + std::to_string(i));
  EXPECT_TRUE(full.is_valid());
  const PortalChoice before = full;
  EXPECT_TRUE(full.set_favourite("p7", true).has_value());
  EXPECT_TRUE(full.set_favourite("absent", false).has_value());
  EXPECT_EQ(full, before);
  const auto too_many = full.set_favourite("new", true);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(text(too_many.error()), "At most 256 Favourites");
  EXPECT_EQ(full, before);
  full.favourites.insert("one more");
  EXPECT_FALSE(full.is_valid());
  EXPECT_TRUE(before.is_valid());
}

TEST(PortalSettingsRules, Style) {
  const std::vector<StyleSlider> sliders{{"b", 0, 1}, {"speed", -2, 2}};
  struct Case {
    const char* name;
    std::vector<StyleSlider> sliders;
    std::map<std::string, double> request;
    std::optional<StyleError> error;
  };
  const Case cases[] = {
      {"missing slider comes first in key order",
       sliders,
       {{"a", 0.5}, {"b", 7}},
       StyleError{StyleError::Kind::NoSuchSlider, "a"}},
      {"out of bounds comes first in key order",
       sliders,
       {{"b", 7}, {"z", 0.5}},
       StyleError{StyleError::Kind::OutOfBounds, "b"}},
      {"bounds are inclusive", sliders, {{"b", 1}, {"speed", -2}}, std::nullopt},
      {"NaN is outside its bounds",
       sliders,
       {{"speed", std::nan("")}},
       StyleError{StyleError::Kind::OutOfBounds, "speed"}},
      {"no sliders declared",
       {},
       {{"b", 0.5}, {"a", 0.1}},
       StyleError{StyleError::Kind::NoSuchSlider, "a"}},
      {"empty request", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortalSettings settings;
    settings.style = {{"b", 0.25}};
    const auto result = settings.apply_style(c.sliders, c.request);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(settings.style, (std::map<std::string, double>{{"b", 0.25}}));
    } else {
      ASSERT_TRUE(result.has_value());
      for (const auto& [k, v] : c.request) EXPECT_EQ(settings.style.at(k), v);
    }
  }
  EXPECT_EQ((StyleError{StyleError::Kind::NoSuchSlider, "x"}).text(),
            "The Portal has no Style slider \"x\"");
  EXPECT_EQ((StyleError{StyleError::Kind::OutOfBounds, "x"}).text(),
            "The value of the Style slider \"x\" is outside its bounds");
}

PortalSettings with_user(std::string name, std::set<std::string> enabled = {}) {
  PortalSettings s;
  s.user_palettes.push_back(UserPalette{std::move(name), colours});
  s.enabled_palettes = std::move(enabled);
  return s;
}

TEST(PortalSettingsRules, PaletteEdits) {
  using namespace palette_edit;
  ColourMap missing = colours;
  missing.erase("accent");
  ColourMap extra = colours;
  extra["third"] = {0, 0, 0};
  PortalSettings many_users;
  for (int i = 0; i < 32; ++i)
    many_users.user_palettes.push_back({"u" + std::to_string(i), colours});
  PortalSettings many_edits;
  for (int i = 0; i < 32; ++i) many_edits.palette_edits["e" + std::to_string(i)] = colours;
  ColourMap recoloured = colours;
  recoloured["accent"] = {9, 9, 9};
  PortalSettings edited;
  edited.palette_edits["Dawn"] = recoloured;
  PortalSettings selected = with_user("Mine", {"Mine", "Dawn"});
  selected.palette = "Mine";

  struct Case {
    const char* name;
    PortalSettings before;
    PaletteEdit edit;
    std::optional<PaletteError> error;
    std::function<void(PortalSettings&)> expect;  // applied to `before` to give the result
  };
  const std::vector<Case> cases{
      {"select a declared Palette",
       {},
       Select{"Dusk"},
       std::nullopt,
       [](PortalSettings& s) { s.palette = "Dusk"; }},
      {"select an unknown Palette",
       {},
       Select{"Noon"},
       PaletteError{PK::NoSuchPalette, "Noon"},
       {}},
      {"random",
       {},
       SetRandom{true},
       std::nullopt,
       [](PortalSettings& s) { s.random_palettes = true; }},
      {"disable the last enabled",
       with_user("Mine", {"Dawn"}),
       SetEnabled{"Dawn", false},
       PaletteError{PK::LastEnabled, {}},
       {}},
      {"enable the last disabled stores an empty set", with_user("Mine", {"Dawn", "Mine"}),
       SetEnabled{"Dusk", true}, std::nullopt,
       [](PortalSettings& s) { s.enabled_palettes.clear(); }},
      {"disable one of all",
       {},
       SetEnabled{"Dusk", false},
       std::nullopt,
       [](PortalSettings& s) { s.enabled_palettes = {"Dawn"}; }},
      {"enable an unknown Palette",
       {},
       SetEnabled{"Noon", true},
       PaletteError{PK::NoSuchPalette, "Noon"},
       {}},
      {"colours of a declared Palette",
       {},
       SetColors{"Dawn", colours},
       std::nullopt,
       [](PortalSettings& s) { s.palette_edits["Dawn"] = colours; }},
      {"colours of a user Palette", with_user("Mine"), SetColors{"Mine", recoloured}, std::nullopt,
       [&](PortalSettings& s) { s.user_palettes[0].colors = recoloured; }},
      {"one colour missing, even for an unknown name",
       {},
       SetColors{"Noon", missing},
       PaletteError{PK::ColoursMismatch, {}},
       {}},
      {"one colour extra", {}, SetColors{"Dawn", extra}, PaletteError{PK::ColoursMismatch, {}}, {}},
      {"colours of an unknown Palette",
       {},
       SetColors{"Noon", colours},
       PaletteError{PK::NoSuchPalette, "Noon"},
       {}},
      {"a 33rd declared edit",
       many_edits,
       SetColors{"Dawn", colours},
       PaletteError{PK::TooManyPalettes, {}},
       {}},
      {"reset a declared Palette", edited, Reset{"Dawn"}, std::nullopt,
       [](PortalSettings& s) { s.palette_edits.clear(); }},
      {"reset an unknown Palette",
       edited,
       Reset{"Noon"},
       PaletteError{PK::NoSuchPalette, "Noon"},
       {}},
      {"reset a user Palette",
       with_user("Mine"),
       Reset{"Mine"},
       PaletteError{PK::NotDeclared, {}},
       {}},
      {"reset an unedited declared Palette",
       {},
       Reset{"Dawn"},
       std::nullopt,
       [](PortalSettings&) {}},
      {"add trims the name",
       {},
       Add{"  Mine \t", colours},
       std::nullopt,
       [](PortalSettings& s) {
         s.user_palettes.push_back({"Mine", colours});
       }},
      {"add joins a non-empty enabled set", with_user("Mine", {"Mine"}), Add{"Other", colours},
       std::nullopt,
       [](PortalSettings& s) {
         s.user_palettes.push_back({"Other", colours});
         s.enabled_palettes.insert("Other");
       }},
      {"add a duplicate (after trimming)",
       with_user("Mine"),
       Add{" Mine", colours},
       PaletteError{PK::DuplicateName, "Mine"},
       {}},
      {"add a declared name",
       {},
       Add{"Dawn", colours},
       PaletteError{PK::DuplicateName, "Dawn"},
       {}},
      {"add 33 characters",
       {},
       Add{repeat("x", 33), colours},
       PaletteError{PK::InvalidName, {}},
       {}},
      {"add a tab inside", {}, Add{"a\tb", colours}, PaletteError{PK::InvalidName, {}}, {}},
      {"add a C1 control",
       {},
       Add{"a\xC2\x85"
           "b",
           colours},
       PaletteError{PK::InvalidName, {}},
       {}},
      {"add only blanks", {}, Add{"   ", colours}, PaletteError{PK::InvalidName, {}}, {}},
      {"add 32 characters of two bytes",
       {},
       Add{repeat("\xC3\xA9", 32), colours},
       std::nullopt,
       [](PortalSettings& s) {
         s.user_palettes.push_back({repeat("\xC3\xA9", 32), colours});
       }},
      {"add with wrong colours",
       {},
       Add{"Mine", missing},
       PaletteError{PK::ColoursMismatch, {}},
       {}},
      {"add a 33rd user Palette",
       many_users,
       Add{"Mine", colours},
       PaletteError{PK::TooManyPalettes, {}},
       {}},
      {"rename to its own name", with_user("Mine"), Rename{"Mine", "Mine"}, std::nullopt,
       [](PortalSettings&) {}},
      {"rename carries the selection and the enabled entry", selected, Rename{"Mine", " Ours "},
       std::nullopt,
       [](PortalSettings& s) {
         s.user_palettes[0].name = "Ours";
         s.palette = "Ours";
         s.enabled_palettes = {"Dawn", "Ours"};
       }},
      {"rename a declared Palette",
       {},
       Rename{"Dawn", "Noon"},
       PaletteError{PK::DeclaredPalette, {}},
       {}},
      {"rename an unknown Palette",
       {},
       Rename{"Noon", "Night"},
       PaletteError{PK::NoSuchPalette, "Noon"},
       {}},
      {"rename onto another name",
       with_user("Mine"),
       Rename{"Mine", "Dusk"},
       PaletteError{PK::DuplicateName, "Dusk"},
       {}},
      {"remove a user Palette", selected, Remove{"Mine"}, std::nullopt,
       [](PortalSettings& s) {
         s.user_palettes.clear();
         s.palette.reset();
         s.enabled_palettes = {"Dawn"};
       }},
      {"remove a declared Palette", {}, Remove{"Dawn"}, PaletteError{PK::DeclaredPalette, {}}, {}},
      {"remove an unknown Palette",
       {},
       Remove{"Noon"},
       PaletteError{PK::NoSuchPalette, "Noon"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortalSettings settings = c.before;
    const auto result = settings.apply_palette_edit(slots, declared, c.edit);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(settings, c.before);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      PortalSettings expected = c.before;
      c.expect(expected);
      EXPECT_EQ(settings, expected);
    }
  }
}

TEST(PortalSettingsRules, PaletteErrorTexts) {
  const std::pair<PaletteError, const char*> cases[] = {
      {{PK::NoSuchPalette, "Noon"}, "The Portal has no Palette named \"Noon\""},
      {{PK::DeclaredPalette, {}}, "A declared Palette cannot be renamed or removed"},
      {{PK::NotDeclared, {}}, "Only a declared Palette can be reset"},
      {{PK::InvalidName, {}}, "A Palette name must have 1 to 32 characters"},
      {{PK::DuplicateName, "Mine"}, "The Portal already has a Palette named \"Mine\""},
      {{PK::ColoursMismatch, {}},
       "A Palette needs exactly one colour for each Colour slot of the Portal"},
      {{PK::TooManyPalettes, {}}, "The Portal has as many Palettes as it can keep"},
      {{PK::LastEnabled, {}}, "At least one Palette stays enabled"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(PortalSettingsRules, StoredBounds) {
  auto styles = [](int n, std::string key_prefix = "k") {
    PortalSettings s;
    for (int i = 0; i < n; ++i) s.style[key_prefix + std::to_string(i)] = 0.5;
    return s;
  };
  auto enabled = [](int n) {
    PortalSettings s;
    for (int i = 0; i < n; ++i) s.enabled_palettes.insert("p" + std::to_string(i));
    return s;
  };
  auto edits = [](int n) {
    PortalSettings s;
    for (int i = 0; i < n; ++i) s.palette_edits["p" + std::to_string(i)] = colours;
    return s;
  };
  auto users = [](int n) {
    PortalSettings s;
    for (int i = 0; i < n; ++i) s.user_palettes.push_back({"p" + std::to_string(i), colours});
    return s;
  };
  auto user_colours = [](int n, std::size_t key_bytes) {
    PortalSettings s;
    ColourMap m;
    for (int i = 0; i < n; ++i) m[std::string(key_bytes, static_cast<char>('a' + i))] = {0, 0, 0};
    s.user_palettes.push_back({"p", m});
    return s;
  };
  auto palette = [](std::string name) {
    PortalSettings s;
    s.palette = std::move(name);
    return s;
  };
  PortalSettings empty_style_key;
  empty_style_key.style[""] = 1;
  struct Case {
    const char* name;
    PortalSettings settings;
    bool valid;
  };
  const Case cases[] = {
      {"256 style entries", styles(256), true},
      {"257 style entries", styles(257), false},
      {"style key of 65 bytes", styles(1, repeat("s", 64)), false},
      {"empty style key", empty_style_key, true},
      {"32 characters of more than 32 bytes", palette(repeat("\xC3\xA9", 32)), true},
      {"33 characters", palette(repeat("x", 33)), false},
      {"empty palette", palette(""), false},
      {"64 enabled", enabled(64), true},
      {"65 enabled", enabled(65), false},
      {"32 edits", edits(32), true},
      {"33 edits", edits(33), false},
      {"32 user Palettes", users(32), true},
      {"33 user Palettes", users(33), false},
      {"16 colours", user_colours(16, 1), true},
      {"17 colours", user_colours(17, 1), false},
      {"slot key of 64 bytes", user_colours(1, 64), true},
      {"slot key of 65 bytes", user_colours(1, 65), false},
      {"empty slot key", user_colours(1, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.settings.is_valid(), c.valid);
  }
}

}  // namespace
}  // namespace quillmere::domain
