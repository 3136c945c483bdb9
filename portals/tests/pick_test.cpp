#include "quillmere/portals/pick.hpp"

#include <gtest/gtest.h>

#include <set>

#include "portal_fixtures.hpp"
#include "quillmere/portals/screens.hpp"

namespace quillmere::portals {
namespace {

using Keys = std::vector<std::string>;

domain::PortalChoice choice(domain::PortalChoiceMode mode, std::string portal = "spiral",
                            std::set<std::string> favourites = {}) {
  domain::PortalChoice c;
  c.mode = mode;
  c.portal = std::move(portal);
  c.favourites = std::move(favourites);
  return c;
}

// Every key a mode can choose, over many draws.
std::set<std::string> keys_drawn(const domain::PortalChoice& c, const Keys& available) {
  RandomSource random(7);
  std::set<std::string> out;
  for (int i = 0; i < 200; ++i) out.insert(pick::pick_key(c, available, random));
  return out;
}

TEST(PickTest, KeysByMode) {
  using Mode = domain::PortalChoiceMode;
  const Keys installed = {"aurora", "glow", "spiral"};
  struct Row {
    const char* name;
    domain::PortalChoice choice;
    Keys available;
    std::set<std::string> expected;
  };
  const Row rows[] = {
      {"same keeps the key, installed or not",
       choice(Mode::same, "missing"),
       installed,
       {"missing"}},
      {"random favourite among the installed favourites",
       choice(Mode::random_favourite, "spiral", {"glow", "aurora", "missing"}),
       installed,
       {"aurora", "glow"}},
      {"random favourite with none installed",
       choice(Mode::random_favourite, "x", {"missing"}),
       installed,
       {"spiral"}},
      {"random among all", choice(Mode::random_all), installed, {"aurora", "glow", "spiral"}},
      {"random among none", choice(Mode::random_all), {}, {"spiral"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(keys_drawn(row.choice, row.available), row.expected) << row.name;
}

package::Declaration two_palettes() {
  package::Declaration d;
  d.slots = {{"inner", "Inner"}, {"outer", "Outer"}};
  d.palettes = {{"Ember", {{"inner", {255, 0, 0}}, {"outer", {128, 0, 0}}}},
                {"Sea", {{"inner", {0, 0, 255}}, {"outer", {0, 0, 128}}}}};
  return d;
}

// Every palette (by its inner colour's first byte) that settings can give, over many draws.
std::set<int> palettes_drawn(const domain::PortalSettings& settings) {
  RandomSource random(11);
  std::set<int> out;
  for (int i = 0; i < 200; ++i) {
    out.insert(pick::pick_palette(two_palettes(), settings, random)[0][0]);
  }
  return out;
}

TEST(PickTest, Palettes) {
  domain::PortalSettings settings;
  EXPECT_EQ(palettes_drawn(settings), std::set<int>{255});
  settings.palette = "Sea";
  EXPECT_EQ(palettes_drawn(settings), std::set<int>{0});
  settings.palette = "Gone";
  EXPECT_EQ(palettes_drawn(settings), std::set<int>{255});

  // The user's edits of a declared palette, and the user's own palettes, taking the first
  // declared palette's colour for a slot they leave out.
  settings.palette_edits["Sea"] = {{"outer", {9, 9, 9}}};
  settings.user_palettes = {{"Mine", {{"inner", {42, 0, 0}}}}, {"Ember", {{"inner", {7, 7, 7}}}}};
  RandomSource random(1);
  settings.palette = "Sea";
  EXPECT_EQ(pick::pick_palette(two_palettes(), settings, random),
            (std::vector<domain::Colour>{{0, 0, 255}, {9, 9, 9}}));
  settings.palette = "Mine";
  EXPECT_EQ(pick::pick_palette(two_palettes(), settings, random),
            (std::vector<domain::Colour>{{42, 0, 0}, {128, 0, 0}}));

  // At random: among the enabled ones, or all when none of those enabled exists; a user palette
  // named like a declared one is never a candidate.
  settings.random_palettes = true;
  settings.enabled_palettes = {"Sea", "Mine"};
  EXPECT_EQ(palettes_drawn(settings), (std::set<int>{0, 42}));
  settings.enabled_palettes = {"Gone"};
  EXPECT_EQ(palettes_drawn(settings), (std::set<int>{0, 42, 255}));
}

TEST(PickTest, TheWholePickIsDeterministicUnderASeed) {
  testing::PortalFolder folder;
  const auto catalogue = folder.catalogue();
  mesh::ReplicaView view;
  view.portal_choice = choice(domain::PortalChoiceMode::same, "glow");
  view.corner_tilt = true;
  view.physical_portal_size = true;
  view.system_transitions = false;
  view.phase_tuning.min_speed = 700;
  view.portals["glow"].style = {{"speed", 9.0}, {"unknown", 1.0}};
  view.portals["glow"].palette = "Sea";

  RandomSource first(5);
  RandomSource second(5);
  const PortalPick pick = pick::random_portal(*catalogue, view, first);
  EXPECT_EQ(pick, pick::random_portal(*catalogue, view, second));
  EXPECT_EQ(pick.portal, "glow");
  EXPECT_EQ(pick.style,
            (std::vector<std::pair<std::string, double>>{{"size", 2.0}, {"speed", 9.0}}));
  EXPECT_EQ(pick.colors, (std::vector<domain::Colour>{{0, 0, 255}, {0, 0, 128}}));
  EXPECT_EQ(pick.window, package::builtin_window());
  EXPECT_EQ(pick.tuning.min_speed, 700);
  EXPECT_TRUE(pick.corner_tilt);
  EXPECT_TRUE(pick.physical_portal_size);
  EXPECT_FALSE(pick.system_transitions);
  RandomSource expected_seed(5);
  EXPECT_EQ(pick.seed, static_cast<float>(expected_seed() >> 8) * 0x1p-24F);
  EXPECT_GE(pick.seed, 0.0F);
  EXPECT_LT(pick.seed, 1.0F);

  // Two picks in a row get their own seeds.
  EXPECT_NE(pick::random_portal(*catalogue, view, first).seed, pick.seed);

  // A key without a usable package keeps the key, with the built-in look; the drawing side then
  // falls back to "spiral".
  view.portal_choice = choice(domain::PortalChoiceMode::same, "missing");
  const PortalPick missing = pick::random_portal(*catalogue, view, first);
  EXPECT_EQ(missing.portal, "missing");
  EXPECT_TRUE(missing.colors.empty());
  EXPECT_TRUE(missing.style.empty());
  EXPECT_EQ(missing.window, package::builtin_window());
  const ResolvedPortal drawn = screens::resolve_pick(*catalogue, missing);
  EXPECT_EQ(drawn.key, "spiral");
  EXPECT_TRUE(drawn.fell_back);
  const auto [key, usable] = pick::pick_usable(*catalogue, view, first);
  EXPECT_EQ(key, "missing");
  EXPECT_FALSE(usable);
}

TEST(PickTest, TheDrawReadsTheViewPublishedLast) {
  testing::PortalFolder folder;
  auto replica = std::make_shared<mesh::Replica>("node", std::nullopt, 0, mesh::RegisterMap{});
  const auto draw = pick::draw_portal(folder.catalogue(), replica);
  const auto set_choice = [&](domain::PortalChoice c) {
    auto written = replica->write_register(
        replica->lock(),
        protocol::registers::RegisterKey::of(protocol::registers::RegisterKind::PortalChoice),
        protocol::registers::RegisterValue::portal_choice(std::move(c)));
    ASSERT_TRUE(written);
  };
  set_choice(choice(domain::PortalChoiceMode::same, "glow"));
  EXPECT_EQ(draw().portal, "glow");
  set_choice(choice(domain::PortalChoiceMode::same, "nowhere"));
  const PortalPick missing = draw();
  EXPECT_EQ(missing.portal, "nowhere");
  EXPECT_EQ(missing.window, package::builtin_window());
  set_choice(choice(domain::PortalChoiceMode::random_favourite, "glow"));
  EXPECT_EQ(draw().portal, "spiral");  // no Favourites
}

}  // namespace
}  // namespace quillmere::portals
