// Writes of Screens, Hop settings and Group settings.

#include <gtest/gtest.h>

#include <cmath>

#include "replica_fixtures.hpp"

using namespace quillmere;
using namespace quillmere::mesh;
using namespace quillmere::mesh::testing;

namespace {

TEST(ScreenRegisters, FreshOrdersFillRunsBetweenStoredOnes) {
  const domain::Screen s1 = screen("s1", "n"), s2 = screen("s2", "n"), s3 = screen("s3", "n"),
                       s4 = screen("s4", "n"), e1 = screen("e1", "n"), e2 = screen("e2", "n");
  const RegisterMap stored = map_of({screen_register(e1, true, false, 1, {1, "n"}),
                                     screen_register(e2, true, false, 2, {1, "n"})});
  struct Case {
    const char* name;
    RegisterMap map;
    std::vector<domain::Screen> wanted;
    std::vector<double> orders;
  };
  const Case cases[] = {
      {"between 1 and 2", stored, {e1, s1, s2, s3, e2}, {1.25, 1.5, 1.75}},
      {"after the last",
       map_of({screen_register(e1, true, false, 4, {1, "n"})}),
       {e1, s1, s2},
       {5, 6}},
      {"before the first",
       map_of({screen_register(e1, true, false, 3, {1, "n"})}),
       {s1, s2, e1},
       {1, 2}},
      // Only a stored entry that is neither active nor saved: its order counts for the
      // highest, not as a neighbour.
      {"nothing listed, highest stored 7",
       map_of({screen_register(s4, false, false, 7, {1, "n"})}),
       {s1, s2, s3},
       {8, 9, 10}},
      {"empty map", {}, {s1, s2}, {0, 1}},
  };
  for (const auto& c : cases) {
    auto writes = replica::screen_registers_for_displays(c.map, c.wanted, {});
    // Stored entries that did not change are not written; unlisted ones come back cleared.
    std::vector<double> fresh;
    for (const auto& [key, value] : writes) {
      const auto* entry = value.get_if<RegisterKind::Screen>();
      if (entry->active) fresh.push_back(entry->order);
    }
    EXPECT_EQ(fresh, c.orders) << c.name;
  }
}

TEST(ScreenRegisters, FlagsClearingAndUnchangedEntries) {
  const domain::Screen a = screen("a", "n"), b = screen("b", "n"), gone = screen("gone", "n");
  const RegisterMap map = map_of({screen_register(a, true, false, 0, {1, "n"}),
                                  screen_register(gone, false, true, 5, {1, "n"})});
  // Wanted and kept at once: one entry with both flags.
  auto writes = replica::screen_registers_for_displays(map, {a, b}, {b, a});
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].first, RegisterKey::screen("a"));
  EXPECT_EQ(*writes[0].second.get_if<RegisterKind::Screen>(), (ScreenEntry{a, true, true, 0}));
  EXPECT_EQ(*writes[1].second.get_if<RegisterKind::Screen>(), (ScreenEntry{b, true, true, 1}));
  // No longer listed: same Screen and order, both flags cleared.
  EXPECT_EQ(*writes[2].second.get_if<RegisterKind::Screen>(), (ScreenEntry{gone, false, false, 5}));
  // The same lists against the result: nothing to write.
  RegisterMap after = map;
  for (const auto& [key, value] : writes)
    after.insert_or_assign(key, Register{key, value, {2, "n"}});
  EXPECT_TRUE(replica::screen_registers_for_displays(after, {a, b}, {b, a}).empty());
}

TEST(HopSettingRegisters, ClampAndOrder) {
  auto pairs =
      replica::hop_setting_registers(MeshSettings{5000, false, true, true, false, {false, true}});
  ASSERT_EQ(pairs.size(), 6u);
  const RegisterKind kinds[] = {RegisterKind::HopSpeed,           RegisterKind::SystemTransitions,
                                RegisterKind::CornerDrift,        RegisterKind::CornerTilt,
                                RegisterKind::PhysicalPortalSize, RegisterKind::ClipboardPolicy};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(pairs[i].first.kind, kinds[i]);
  EXPECT_EQ(*pairs[0].second.get_if<RegisterKind::HopSpeed>(), 3000);
  for (auto [given, stored] : {std::pair{-4.0, 0.0}, {INFINITY, 500.0}, {NAN, 500.0}}) {
    MeshSettings settings;
    settings.hop_speed = given;
    EXPECT_EQ(
        *replica::hop_setting_registers(settings).at(0).second.get_if<RegisterKind::HopSpeed>(),
        stored)
        << given;
  }
}

// Each register is read back into the field it was written from.
TEST(HopSettingRegisters, ReadBackIntoTheView) {
  const MeshSettings settings{1234, false, false, true, true, {false, true}};
  RegisterMap registers;
  for (auto& [key, value] : replica::hop_setting_registers(settings)) {
    registers.insert_or_assign(key, Register{key, std::move(value), {1, "n"}});
  }
  EXPECT_EQ(ReplicaView::build(registers).settings(), settings);
}

class ReplicaWrites : public ::testing::Test {
 protected:
  Replica replica_{"n1", std::nullopt, 0, {}};
  std::uint64_t counter() { return replica_.lock().counter(); }
};

TEST_F(ReplicaWrites, HopSettings) {
  // Current values: nothing written, counter unchanged.
  EXPECT_EQ(replica_.set_hop_settings({500, true, true, false, false, {}}), false);
  EXPECT_EQ(counter(), 0u);
  auto changes = replica_.subscribe_changes();
  EXPECT_EQ(replica_.set_hop_settings({500, true, true, true, false, {}}), true);
  EXPECT_EQ(changes.try_recv()->registers.size(), 1u);
  EXPECT_EQ(counter(), 1u);
  EXPECT_EQ(replica_.set_hop_settings({5000, false, true, true, false, {}}), true);
  EXPECT_EQ(replica_.view()->hop_speed, 3000);
  EXPECT_EQ(changes.try_recv()->registers.size(), 2u);
  auto bad = replica_.set_hop_settings({NAN, true, true, true, false, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid hop speed");
  EXPECT_EQ(counter(), 2u);
  // Clipboard sharing touches only its own register, and the Hop settings never touch it.
  EXPECT_EQ(replica_.set_clipboard_sharing(false, true), true);
  auto clip = changes.try_recv();
  ASSERT_EQ(clip->registers.size(), 1u);
  EXPECT_EQ(clip->registers[0].key.kind, RegisterKind::ClipboardPolicy);
  EXPECT_EQ(replica_.set_clipboard_sharing(false, true), false);
  for (const auto& [key, reg] : replica_.lock().registers()) {
    if (key.kind == RegisterKind::ClipboardPolicy) {
      EXPECT_EQ(reg.version.counter, 3u);
    }
  }
}

TEST_F(ReplicaWrites, OwnScreens) {
  EXPECT_EQ(replica_.place_own_screens("n1"), true);
  const auto view = replica_.view();
  ASSERT_EQ(view->topology.screens.size(), 1u);
  EXPECT_EQ(view->topology.screens[0].id, "n1-screen");
  EXPECT_EQ(replica_.place_own_screens("n1"), false);
  EXPECT_EQ(counter(), 1u);
}

TEST_F(ReplicaWrites, AJoinedNodeOnTopOfTheGroupMovesClearOfIt) {
  // Placed while alone, then the Group's Screen arrives at the same place.
  ASSERT_EQ(replica_.place_own_screens("n1"), true);
  ASSERT_EQ(replica_.merge("n2", {screen_register(screen("n2-screen", "n2", 40, 40, 600, 400), true,
                                                  false, 0, {1, "n2"})}),
            1u);
  EXPECT_EQ(replica_.place_joined_screens(), true);
  const auto* own = replica_.view()->topology.screen("n1-screen");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->x, 720);
  EXPECT_EQ(own->y, 40);
  // Clear of it now: nothing more to write.
  EXPECT_EQ(replica_.place_joined_screens(), false);
}

TEST_F(ReplicaWrites, SystemArrangement) {
  auto display = [](std::string id, domain::DesktopRect bounds, bool primary) {
    domain::Screen s;
    s.id = std::move(id);
    s.node_id = "n1";
    s.system =
        domain::SystemDisplay{bounds, {domain::DisplayMember{s.id + "-m", "Monitor"}}, primary};
    return s;
  };
  const std::vector<domain::Screen> displays{display("p", {0, 0, 1920, 1080}, true),
                                             display("s", {1920, 0, 1920, 1080}, false)};
  auto changes = replica_.subscribe_changes();
  EXPECT_EQ(replica_.record_system_arrangement(displays, "n1", std::nullopt), true);
  auto change = changes.try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->registers.size(), 2u);
  EXPECT_EQ(replica_.view()->topology.screens.size(), 2u);
  EXPECT_EQ(replica_.view()->saved_screens.size(), 2u);
  // The same displays again: nothing to write.
  EXPECT_EQ(replica_.record_system_arrangement(displays, "n1", std::nullopt), false);
  EXPECT_EQ(counter(), 1u);
  // The arrangement's own failure comes back as its text; nothing is written.
  auto no_primary = replica_.record_system_arrangement({displays[1]}, "n1", std::nullopt);
  ASSERT_FALSE(no_primary);
  EXPECT_EQ(no_primary.error().text(),
            domain::arrangement::text(domain::arrangement::ArrangementError::NoSinglePrimary));
  EXPECT_EQ(counter(), 1u);
}

TEST_F(ReplicaWrites, InvalidBoundsAnywhereRefuseTheWrite) {
  // Another Node's broken Screen, which no merge takes in any more (written here past the
  // checks); this Node's own write then refuses to go on.
  const domain::Screen broken = screen("other", "n2", 0, 0, 0, 400);
  EXPECT_EQ(replica_.merge("n2", {screen_register(broken, true, false, 0, {1, "n2"})}), 0u);
  ASSERT_TRUE(replica_.write_register(replica_.lock(), RegisterKey::screen("other"),
                                      RegisterValue::screen(ScreenEntry{broken, true, false, 0})));
  auto placed = replica_.place_own_screens("n1");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().text(), "Invalid bounds for Screen other");
  EXPECT_EQ(replica_.view()->topology.screens.size(), 1u);
}

TEST_F(ReplicaWrites, PortalChoiceAndFavourites) {
  EXPECT_EQ(replica_.set_portal_choice(domain::PortalChoiceMode::same, "spiral"), false);
  EXPECT_EQ(replica_.set_portal_choice(domain::PortalChoiceMode::random_all, "spiral"), true);
  EXPECT_EQ(replica_.portal_choice().mode, domain::PortalChoiceMode::random_all);
  EXPECT_EQ(replica_.set_portal_choice(domain::PortalChoiceMode::same, std::string(65, 'p'))
                .error()
                .text(),
            "Invalid Portal key");
  EXPECT_EQ(replica_.set_favourite("ripple", true), true);
  EXPECT_EQ(replica_.set_favourite("ripple", true), false);
  EXPECT_EQ(replica_.set_favourite("absent", false), false);
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(replica_.set_favourite("f" + std::to_string(i), true));
  EXPECT_EQ(replica_.set_favourite("one-too-many", true).error().text(), "At most 256 Favourites");
  EXPECT_EQ(replica_.set_favourite("", true).error().text(), "Invalid Portal key");
}

TEST_F(ReplicaWrites, PortalStyle) {
  const std::vector<domain::StyleSlider> sliders{{"glow", 0, 1}};
  // A Portal without a register is written even when nothing differs from the defaults.
  EXPECT_EQ(replica_.reset_portal_style("spiral"), true);
  // Its first write starts from the defaults every side takes: random palettes off.
  EXPECT_FALSE(replica_.view()->portals.at("spiral").random_palettes);
  EXPECT_EQ(replica_.reset_portal_style("spiral"), false);
  EXPECT_EQ(replica_.set_portal_style("spiral", sliders, {{"glow", 0.5}}), true);
  EXPECT_EQ(replica_.set_portal_style("spiral", sliders, {{"glow", 0.5}}), false);
  EXPECT_EQ(replica_.set_portal_style("spiral", sliders, {{"size", 0.5}}).error().text(),
            "The Portal has no Style slider \"size\"");
  EXPECT_EQ(replica_.set_portal_style(std::string(65, 'k'), sliders, {}).error().text(),
            "Invalid Portal key");
  EXPECT_EQ(replica_.view()->portals.at("spiral").style.at("glow"), 0.5);
}

TEST_F(ReplicaWrites, ForgetScreen) {
  const domain::Screen active = screen("active", "n1"), kept = screen("kept", "n1", 700);
  ASSERT_TRUE(replica_.record_own_displays({active}, {kept}, std::nullopt));
  EXPECT_EQ(replica_.forget_screen("active").error().text(), "The Screen is active");
  EXPECT_EQ(replica_.forget_screen("nothing").error().text(), "The Screen is not in the Topology");
  ASSERT_TRUE(replica_.forget_screen("kept"));
  auto lock = replica_.lock();
  EXPECT_EQ(*lock.registers().at(RegisterKey::screen("kept")).value.get_if<RegisterKind::Screen>(),
            (ScreenEntry{kept, false, false, 1}));
}

TEST_F(ReplicaWrites, RecordOwnDisplaysOnlySeeds) {
  const domain::Screen a = screen("a", "n1"), b = screen("b", "n1", 700);
  ASSERT_TRUE(replica_.record_own_displays({a, b}, {}, MeshSettings{}));
  EXPECT_EQ(replica_.lock().registers().size(), 8u);  // two Screens, six Hop settings
  EXPECT_EQ(counter(), 1u);
  ASSERT_TRUE(replica_.set_hop_settings({900, true, true, false, false, {}}));
  // Already known: nothing is overwritten, nothing written.
  ASSERT_TRUE(replica_.record_own_displays({a, b}, {}, MeshSettings{}));
  EXPECT_EQ(counter(), 2u);
  EXPECT_EQ(replica_.view()->hop_speed, 900);
  // A display whose width rounds away so far out is not recorded.
  const auto far_out = replica_.record_own_displays({screen("c", "n1", 1e308)}, {}, std::nullopt);
  ASSERT_FALSE(far_out);
  EXPECT_EQ(far_out.error().text(), "Invalid bounds for Screen c");
  EXPECT_EQ(counter(), 2u);
}

}  // namespace
