// The replica's store and publication: the view, local writes, the file, and what a failed store
// does.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/base/storage.hpp"
#include "quillmere/mesh/replica_storage.hpp"
#include "replica_fixtures.hpp"

using namespace quillmere;
using namespace quillmere::mesh;
using namespace quillmere::mesh::testing;

namespace {

TEST(ReplicaView, EmptyMapGivesTheDefaults) {
  const ReplicaView view = ReplicaView::build({});
  EXPECT_TRUE(view.topology.screens.empty());
  EXPECT_EQ(view.topology.revision, 0u);
  EXPECT_TRUE(view.saved_screens.empty());
  EXPECT_TRUE(view.members.empty());
  EXPECT_FALSE(view.mesh_hash);
  EXPECT_EQ(view.settings(),
            (MeshSettings{500.0, true, true, false, false, ClipboardPolicy{true, false}}));
  EXPECT_EQ(view.phase_tuning, (PhaseTuning{500, 150, 260, 60, 80, 50, 500, 260}));
  EXPECT_EQ(view.portal_choice.portal, "spiral");
  EXPECT_EQ(view.portal_choice.mode, domain::PortalChoiceMode::same);
  EXPECT_TRUE(view.portal_choice.favourites.empty());
  EXPECT_TRUE(view.portals.empty());
}

TEST(ReplicaView, ScreenListsOrderFlagsAndRevision) {
  // Equal orders fall back to the id as bytes: "B" before "a".
  const domain::Screen a = screen("a", "n1"), b = screen("B", "n1"), c = screen("c", "n2"),
                       hidden = screen("hidden", "n2");
  const ReplicaView view = ReplicaView::build(map_of({
      screen_register(a, true, false, 1.0, {3, "n1"}),
      screen_register(b, true, true, 1.0, {4, "n1"}),
      screen_register(c, false, true, 0.5, {2, "n2"}),
      // Neither active nor saved: in no list, yet its counter is the revision.
      screen_register(hidden, false, false, 0.0, {9, "n2"}),
  }));
  std::vector<std::string> active, saved;
  for (const auto& s : view.topology.screens) active.push_back(s.id);
  for (const auto& s : view.saved_screens) saved.push_back(s.id);
  EXPECT_EQ(active, (std::vector<std::string>{"B", "a"}));
  EXPECT_EQ(saved, (std::vector<std::string>{"c", "B"}));
  EXPECT_EQ(view.topology.revision, 9u);
}

TEST(ReplicaView, MembersSettingsAndTuning) {
  PhaseTuning tuning;
  tuning.min_speed = 2000;  // stored out of range: the view shows it normalised
  domain::PortalSettings style;
  style.style["glow"] = 0.5;
  const ReplicaView view = ReplicaView::build(map_of({
      member_register(member("b", {1, "b"}, true), {5, "a"}),
      member_register(member("a", {1, "a"}), {1, "a"}),
      {RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(1200), {2, "a"}},
      {RegisterKey::of(RegisterKind::CornerTilt), RegisterValue::corner_tilt(true), {2, "a"}},
      {RegisterKey::of(RegisterKind::PhaseTuning), RegisterValue::phase_tuning(tuning), {2, "a"}},
      {RegisterKey::portal("spiral"), RegisterValue::portal(style), {2, "a"}},
      {RegisterKey::of(RegisterKind::MeshHash), RegisterValue::mesh_hash("hash"), {2, "a"}},
  }));
  ASSERT_EQ(view.members.size(), 2u);
  EXPECT_EQ(view.members[0].node_id, "a");
  EXPECT_TRUE(view.members[1].removed);  // removed members stay listed
  EXPECT_EQ(view.hop_speed, 1200);
  EXPECT_TRUE(view.corner_tilt);
  EXPECT_EQ(view.phase_tuning.min_speed, 1500);
  EXPECT_EQ(view.portals.at("spiral").style.at("glow"), 0.5);
  EXPECT_EQ(view.mesh_hash, "hash");
}

class ReplicaStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "mesh.json"; }
  TempDir dir_;
};

TEST_F(ReplicaStore, LocalWritesStampTheVersionStoreAndPublish) {
  Replica replica("n1", file(), 0, {});
  auto changes = replica.subscribe_changes();
  auto views = replica.subscribe();
  ASSERT_TRUE(replica.set_hop_settings({800, true, false, true, false, {}}));
  // Three registers changed in one operation: one counter step, one version.
  auto change = changes.try_recv();
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->origin);
  ASSERT_EQ(change->registers.size(), 3u);
  for (const auto& reg : change->registers) EXPECT_EQ(reg.version, (Version{1, "n1"}));
  ASSERT_TRUE(views.has_changed());
  EXPECT_EQ(views.get()->hop_speed, 800);
  EXPECT_FALSE(replica.view()->corner_drift);

  ASSERT_TRUE(replica.set_clipboard_sharing(false, false));
  EXPECT_EQ(changes.try_recv()->registers.at(0).version, (Version{2, "n1"}));

  auto content = quillmere::base::storage::read_stored_file(file(), mesh::storage::mesh_file_rules);
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(content->value().rfind("{\n  \"counter\": 2,\n  \"registers\": [\n", 0), 0u);
  EXPECT_EQ(content->value().back(), '}');
}

TEST_F(ReplicaStore, EmptyReplicaFileText) {
  Replica replica("n1", file(), 0, {});
  // A write of nothing stores nothing; a membership reset stores the file.
  auto lock = replica.lock();
  EXPECT_EQ(mesh::storage::encode_on_disk(lock.counter(), lock.registers()),
            "{\n  \"counter\": 0,\n  \"registers\": []\n}");
}

TEST_F(ReplicaStore, WithoutPathNothingTouchesTheDisk) {
  Replica replica("n1", std::nullopt, 0, {});
  // No receiver of the changes either: the write still completes and the view moves on.
  ASSERT_TRUE(replica.set_hop_settings({900, true, true, false, false, {}}).value());
  EXPECT_EQ(replica.view()->hop_speed, 900);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ReplicaStore, FailedStoreUndoesTheLocalWrite) {
  // A folder where mesh.json should be makes every store fail at the rename.
  std::filesystem::create_directories(file() / "blocker");
  Replica replica("n1", file(), 4, {});
  auto changes = replica.subscribe_changes();
  auto views = replica.subscribe();
  base::log::TestSink sink;
  auto result = replica.set_hop_settings({800, true, true, true, false, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "could not save the Mesh settings");
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_core::mesh::replica::storage",
                            "could not save the Mesh settings"));
  // Nothing happened, as far as anyone can tell.
  EXPECT_EQ(replica.view()->hop_speed, 500);
  EXPECT_FALSE(changes.try_recv());
  EXPECT_FALSE(views.has_changed());
  auto lock = replica.lock();
  EXPECT_EQ(lock.counter(), 4u);
  EXPECT_TRUE(lock.registers().empty());
}

TEST_F(ReplicaStore, FailedStoreUndoesAReplacementToo) {
  Replica replica("n1", file(), 0, {});
  ASSERT_TRUE(replica.set_hop_settings({800, true, true, false, false, {}}));
  std::filesystem::remove(file());
  std::filesystem::create_directories(file() / "blocker");
  ASSERT_FALSE(replica.set_hop_settings({900, true, true, false, false, {}}));
  auto lock = replica.lock();
  EXPECT_EQ(lock.counter(), 1u);
  const auto& reg = lock.registers().at(RegisterKey::of(RegisterKind::HopSpeed));
  EXPECT_EQ(*reg.value.get_if<RegisterKind::HopSpeed>(), 800);
  EXPECT_EQ(reg.version, (Version{1, "n1"}));
}

TEST_F(ReplicaStore, FailedJoinPutsTheWholeReplicaBack) {
  Replica replica("n1", file(), 0, {});
  Fingerprint f;
  f.fill(1);
  ASSERT_TRUE(replica.ensure_own_member(f));
  ASSERT_TRUE(replica.set_hop_settings({800, true, true, false, false, {}}));
  ASSERT_TRUE(replica.place_own_screens("n1"));
  const ReplicaView before = *replica.view();
  const RegisterMap registers_before = replica.lock().registers();
  std::filesystem::remove(file());
  std::filesystem::create_directories(file() / "blocker");
  // Joining drops every register but the own member; a failed store must not lose them.
  auto joined = replica.join_mesh_of_member("host", f, *base::SocketAddr::parse("10.0.0.1:4000"));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text(), "could not save the Mesh settings");
  EXPECT_EQ(*replica.view(), before);
  EXPECT_EQ(replica.lock().registers(), registers_before);
  // The membership reset is undone the same way.
  ASSERT_FALSE(replica.become_own_mesh());
  EXPECT_EQ(replica.lock().registers(), registers_before);
}

TEST_F(ReplicaStore, ConcurrentWritersLoseNothing) {
  // Each Favourite is a read-modify-write of the one PortalChoice register: without the lock
  // held from the view read to the insertion, concurrent writers would drop each other's keys.
  Replica replica("n1", std::nullopt, 0, {});
  auto views = replica.subscribe();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&replica, t] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(replica.set_favourite("t" + std::to_string(t) + "-" + std::to_string(i), true));
        replica.merge("n2", {Register{RegisterKey::of(RegisterKind::CornerTilt),
                                      RegisterValue::corner_tilt(i % 2 == 0),
                                      {static_cast<std::uint64_t>(i), "n2"}}});
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(replica.view()->portal_choice.favourites.size(), 200u);
  EXPECT_EQ(views.get()->portal_choice.favourites.size(), 200u);
  EXPECT_GE(replica.lock().counter(), 200u);
}

TEST_F(ReplicaStore, CounterSaturatesInsteadOfWrapping) {
  const auto top = std::numeric_limits<std::uint64_t>::max();
  Replica replica("n1", std::nullopt, top, {});
  auto lock = replica.lock();
  EXPECT_EQ(replica.next_version(lock).counter, top);
}

// A register at 2^63 or above, from a member or a file, is refused alike by every replica, so it
// never raises a counter and local writes go on.
TEST_F(ReplicaStore, ARegisterAtTheCeilingIsRefusedAndLocalWritesGoOn) {
  const std::uint64_t ceiling = protocol::registers::version_counter_ceiling;
  Replica replica("n1", file(), 5, {});
  base::log::TestSink sink;
  EXPECT_EQ(replica.merge("n2", {Register{RegisterKey::of(RegisterKind::CornerTilt),
                                          RegisterValue::corner_tilt(true),
                                          {ceiling, "n2"}}}),
            0u);
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_core::mesh::replica",
                            "ignored an inconsistent register"));
  EXPECT_EQ(replica.lock().counter(), 5u);
  ASSERT_TRUE(replica.set_hop_settings({800, true, true, true, false, {}}));
  EXPECT_EQ(replica.lock().registers().at(RegisterKey::of(RegisterKind::HopSpeed)).version,
            (Version{6, "n1"}));
  auto reopened = Replica::open(file(), "n1");
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ((*reopened)->lock().counter(), 6u);
  for (const auto& [key, reg] : (*reopened)->lock().registers()) {
    EXPECT_EQ(reg.version, (Version{6, "n1"})) << key.to_string();
  }
}

// Only a corrupted file holds a counter above the ceiling: it is lowered to the highest register
// kept, so the Node's writes are taken in by the others again.
TEST_F(ReplicaStore, AStoredCounterAboveTheCeilingIsLowered) {
  const std::vector<Register> regs{
      {RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(700), {3, "n2"}},
      {RegisterKey::of(RegisterKind::CornerTilt),
       RegisterValue::corner_tilt(true),
       {protocol::registers::version_counter_ceiling, "n2"}},
  };
  ASSERT_TRUE(quillmere::base::storage::write_atomically(
      file(), mesh::storage::encode_on_disk(std::numeric_limits<std::uint64_t>::max(), regs)));
  base::log::TestSink sink;
  auto replica = Replica::open(file(), "n1");
  ASSERT_TRUE(replica) << replica.error().text();
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_core::mesh::replica::storage",
                            "lowered a stored version counter above the ceiling"));
  EXPECT_EQ((*replica)->lock().counter(), 3u);
  ASSERT_TRUE((*replica)->set_hop_settings({800, true, true, true, false, {}}));
  EXPECT_EQ((*replica)->lock().counter(), 4u);
}

TEST_F(ReplicaStore, LocalWriteAtTheCounterCeilingFailsInsteadOfVanishing) {
  // A merge can raise the counter to one below the ceiling; the next local version would be at
  // the ceiling, which every replica refuses, so the write must fail rather than be dropped
  // later.
  const std::uint64_t below = protocol::registers::version_counter_ceiling - 1;
  Replica replica("n1", file(), 0, {});
  EXPECT_EQ(replica.merge("n2", {Register{RegisterKey::of(RegisterKind::CornerTilt),
                                          RegisterValue::corner_tilt(true),
                                          {below, "n2"}}}),
            1u);
  std::filesystem::remove(file());
  auto changes = replica.subscribe_changes();
  auto views = replica.subscribe();
  base::log::TestSink sink;
  auto result = replica.set_hop_settings({800, true, true, true, false, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "could not save the Mesh settings");
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_core::mesh::replica::storage",
                            "could not save the Mesh settings"));
  EXPECT_FALSE(changes.try_recv());
  EXPECT_FALSE(views.has_changed());
  EXPECT_FALSE(std::filesystem::exists(file()));
  auto lock = replica.lock();
  EXPECT_EQ(lock.counter(), below);
  EXPECT_EQ(lock.registers().size(), 1u);
}

}  // namespace
