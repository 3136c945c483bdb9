// Merging registers from other members, digests, and convergence of several replicas.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quillmere/base/log.hpp"
#include "replica_fixtures.hpp"

using namespace quillmere;
using namespace quillmere::mesh;
using namespace quillmere::mesh::testing;

namespace {

Register hop(double speed, Version v) {
  return {RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(speed), std::move(v)};
}

TEST(ReplicaMerge, PrecedenceDecides) {
  struct Case {
    const char* name;
    Register stored;
    Register incoming;
    bool taken;
  };
  const Case cases[] = {
      {"higher counter wins", hop(1, {3, "a"}), hop(2, {4, "a"}), true},
      {"lower counter loses", hop(1, {3, "a"}), hop(2, {2, "z"}), false},
      {"same counter: greater NodeId wins", hop(1, {3, "a"}), hop(2, {3, "b"}), true},
      {"same counter: smaller NodeId loses", hop(1, {3, "b"}), hop(2, {3, "a"}), false},
      {"equal precedence keeps the stored one", hop(1, {3, "a"}), hop(2, {3, "a"}), false},
      {"later admission beats a higher version", member_register(member("m", {1, "a"}), {50, "a"}),
       member_register(member("m", {2, "a"}), {3, "a"}), true},
      {"removal beats an edit under the same admission",
       member_register(member("m", {1, "a"}), {50, "a"}),
       member_register(member("m", {1, "a"}, true), {3, "a"}), true},
      {"an edit does not undo a removal", member_register(member("m", {1, "a"}, true), {3, "a"}),
       member_register(member("m", {1, "a"}), {50, "a"}), false},
  };
  for (const auto& c : cases) {
    Replica replica("self", std::nullopt, 0, map_of({c.stored}));
    auto changes = replica.subscribe_changes();
    EXPECT_EQ(replica.merge("peer", {c.incoming}), c.taken ? 1u : 0u) << c.name;
    auto lock = replica.lock();
    EXPECT_EQ(lock.registers().at(c.stored.key), c.taken ? c.incoming : c.stored) << c.name;
    // The counter follows every consistent register, taken or not.
    EXPECT_EQ(lock.counter(), c.incoming.version.counter) << c.name;
    auto change = changes.try_recv();
    EXPECT_EQ(change.has_value(), c.taken) << c.name;
    if (change) {
      EXPECT_EQ(change->origin, "peer") << c.name;
    }
  }
}

TEST(ReplicaMerge, InconsistentRegistersAreSkippedWithAWarning) {
  PhaseTuning out_of_range;
  out_of_range.lookahead = 1000;
  domain::PortalChoice many;
  for (int i = 0; i < 257; ++i) many.favourites.insert("p" + std::to_string(i));
  Member other = member("b", {1, "b"});
  const std::vector<std::pair<const char*, Register>> cases = {
      {"phase tuning out of range",
       {RegisterKey::of(RegisterKind::PhaseTuning),
        RegisterValue::phase_tuning(out_of_range),
        {1, "p"}}},
      {"non-finite hop speed", hop(std::nan(""), {1, "p"})},
      {"257 favourites",
       {RegisterKey::of(RegisterKind::PortalChoice), RegisterValue::portal_choice(many), {1, "p"}}},
      {"portal key of 65 bytes",
       {RegisterKey::portal(std::string(65, 'k')),
        RegisterValue::portal(domain::PortalSettings{}),
        {1, "p"}}},
      {"screen id differs from key",
       {RegisterKey::screen("x"),
        RegisterValue::screen(ScreenEntry{screen("y", "p"), true, false, 0}),
        {1, "p"}}},
      // Finite, but 1e308 + 600 is 1e308: no extent to route to.
      {"screen whose width rounds away",
       {RegisterKey::screen("far"),
        RegisterValue::screen(ScreenEntry{screen("far", "p", 1e308, 1e308), true, false, 0}),
        {1, "p"}}},
      {"member key names another node",
       {RegisterKey::member("a"), RegisterValue::member(other), {1, "p"}}},
  };
  for (const auto& [name, reg] : cases) {
    Replica replica("self", std::nullopt, 0, {});
    base::log::TestSink sink;
    EXPECT_EQ(replica.merge("peer", {reg, hop(700, {2, "p"})}), 1u) << name;
    auto warnings = sink.find(base::log::Level::Warn, "quillmere_core::mesh::replica",
                              "ignored an inconsistent register");
    ASSERT_EQ(warnings.size(), 1u) << name;
    EXPECT_EQ(warnings[0].field("node"), "peer");
    EXPECT_EQ(warnings[0].field("key"), reg.key.to_string());
    auto lock = replica.lock();
    EXPECT_EQ(lock.registers().size(), 1u) << name;
  }
}

TEST(ReplicaMerge, LosingBatchRaisesTheCounterAndStoresOnce) {
  TempDir dir;
  const auto file = dir.path() / "mesh.json";
  Replica replica("self", file, 5, map_of({hop(1, {9, "z"})}));
  auto changes = replica.subscribe_changes();
  auto views = replica.subscribe();
  EXPECT_EQ(replica.merge("peer", {hop(2, {7, "a"}), hop(3, {8, "a"})}), 0u);
  EXPECT_EQ(replica.lock().counter(), 8u);
  EXPECT_FALSE(changes.try_recv());
  EXPECT_FALSE(views.has_changed());
  ASSERT_TRUE(std::filesystem::exists(file));
  // Nothing moved the counter: no store at all.
  std::filesystem::remove(file);
  EXPECT_EQ(replica.merge("peer", {hop(2, {7, "a"})}), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ReplicaMerge, MergeKeepsItsChangeWhenTheStoreFails) {
  TempDir dir;
  const auto file = dir.path() / "mesh.json";
  std::filesystem::create_directories(file / "blocker");
  Replica replica("self", file, 0, {});
  auto changes = replica.subscribe_changes();
  base::log::TestSink sink;
  EXPECT_EQ(replica.merge("peer", {hop(900, {3, "peer"})}), 1u);
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_core::mesh::replica::storage",
                            "could not save the Mesh settings"));
  EXPECT_EQ(replica.view()->hop_speed, 900);
  EXPECT_TRUE(changes.try_recv());
}

TEST(ReplicaMerge, RemovedMembersScreensLeaveTheCanvas) {
  const domain::Screen s1 = screen("b1", "b"), s2 = screen("b2", "b"), own = screen("a1", "self");
  Replica replica("self", std::nullopt, 10,
                  map_of({member_register(member("self", {1, "self"}), {1, "self"}),
                          member_register(member("b", {2, "self"}), {2, "self"}),
                          screen_register(s1, true, false, 0, {3, "b"}),
                          screen_register(s2, false, true, 1, {3, "b"}),
                          screen_register(own, true, false, 2, {4, "self"})}));
  auto changes = replica.subscribe_changes();
  EXPECT_EQ(replica.merge("c", {member_register(member("b", {2, "self"}, true), {20, "c"})}), 1u);
  auto merged = changes.try_recv();
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->origin, "c");
  // The follow-up is this Node's own write under one new version, sent to everyone.
  auto follow_up = changes.try_recv();
  ASSERT_TRUE(follow_up);
  EXPECT_FALSE(follow_up->origin);
  ASSERT_EQ(follow_up->registers.size(), 2u);
  for (const auto& reg : follow_up->registers) {
    EXPECT_EQ(reg.version, (Version{21, "self"}));
    const auto* entry = reg.value.get_if<RegisterKind::Screen>();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->screen.node_id, "b");
    EXPECT_FALSE(entry->active || entry->saved);
  }
  const auto view = replica.view();
  ASSERT_EQ(view->topology.screens.size(), 1u);
  EXPECT_EQ(view->topology.screens[0].id, "a1");
  EXPECT_TRUE(view->saved_screens.empty());
}

TEST(ReplicaMerge, ThisNodeRemovedBecomesAMeshOfItsOwn) {
  const domain::Screen other = screen("b1", "b");
  Replica replica(
      "self", std::nullopt, 5,
      map_of({member_register(member("self", {1, "b"}), {1, "b"}),
              member_register(member("b", {1, "b"}), {1, "b"}),
              {RegisterKey::of(RegisterKind::MeshHash), RegisterValue::mesh_hash("old"), {1, "b"}},
              screen_register(other, true, false, 0, {2, "b"})}));
  base::log::TestSink sink;
  EXPECT_EQ(replica.merge("b", {member_register(member("self", {1, "b"}, true), {9, "b"})}), 1u);
  auto warning = sink.find(base::log::Level::Warn, "quillmere_core::mesh::replica",
                           "this Node was removed from the Mesh");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].field("by"), "b");
  EXPECT_TRUE(sink.contains(base::log::Level::Info, "quillmere_core::mesh::replica::membership",
                            "this Node is now a Mesh of its own"));
  const auto view = replica.view();
  ASSERT_EQ(view->members.size(), 1u);
  EXPECT_EQ(view->members[0].node_id, "self");
  EXPECT_FALSE(view->members[0].removed);
  EXPECT_EQ(view->members[0].admitted, (Version{11, "self"}));
  ASSERT_TRUE(view->mesh_hash);
  EXPECT_NE(*view->mesh_hash, "old");
  EXPECT_EQ(view->mesh_hash->size(), 36u);
  // Screens, including the former member's, stay.
  EXPECT_EQ(view->topology.screens.size(), 1u);
  EXPECT_TRUE(replica.is_alone());
}

TEST(ReplicaDigest, AnswersToDigests) {
  Replica replica("self", std::nullopt, 0,
                  map_of({hop(1, {3, "a"}),
                          member_register(member("m", {1, "a"}), {2, "a"}),
                          {RegisterKey::of(RegisterKind::CornerTilt),
                           RegisterValue::corner_tilt(true),
                           {4, "a"}}}));
  const RegisterDigest full = replica.digest();
  ASSERT_EQ(full.entries.size(), 3u);
  EXPECT_EQ(full.entries[0].key, RegisterKey::of(RegisterKind::HopSpeed));  // key order
  EXPECT_EQ(full.entries[2].precedence.admitted, (Version{1, "a"}));

  EXPECT_EQ(replica.registers_newer_than({}).size(), 3u);
  EXPECT_TRUE(replica.registers_newer_than(full).empty());

  RegisterDigest older = full;
  older.entries[0].precedence.version.counter = 2;                         // ours is newer
  older.entries[1].precedence.version.counter = 9;                         // theirs is newer
  older.entries.push_back({RegisterKey::of(RegisterKind::MeshHash), {}});  // only they have it
  auto newer = replica.registers_newer_than(older);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].key, RegisterKey::of(RegisterKind::HopSpeed));
  // A digest in another order gets the same answer.
  RegisterDigest reversed = older;
  std::reverse(reversed.entries.begin(), reversed.entries.end());
  EXPECT_EQ(replica.registers_newer_than(reversed), newer);

  // A key listed twice: the later entry counts.
  RegisterDigest twice = full;
  twice.entries.push_back(older.entries[0]);
  EXPECT_EQ(replica.registers_newer_than(twice).size(), 1u);
}

TEST(ReplicaConvergence, ThreeReplicasExchangeInRandomOrder) {
  std::mt19937 rng(12345);
  std::vector<std::unique_ptr<Replica>> nodes;
  for (const char* id : {"a", "b", "c"}) {
    nodes.push_back(std::make_unique<Replica>(id, std::nullopt, 0, RegisterMap{}));
    ASSERT_TRUE(nodes.back()->place_own_screens(id));
  }
  // Concurrent local writes, several of them on the same keys.
  for (int round = 0; round < 30; ++round) {
    Replica& node = *nodes[rng() % 3];
    switch (rng() % 4) {
      case 0:
        ASSERT_TRUE(node.set_hop_settings(
            {100.0 + round, rng() % 2 == 1, rng() % 2 == 1, rng() % 2 == 1, false, {}}));
        break;
      case 1:
        (void)node.set_clipboard_sharing(rng() % 2, rng() % 2);
        break;
      case 2:
        (void)node.set_favourite("p" + std::to_string(rng() % 5), rng() % 2);
        break;
      case 3:
        (void)node.set_portal_choice(domain::PortalChoiceMode::random_all,
                                     "p" + std::to_string(rng() % 3));
        break;
    }
  }
  // Digest-driven exchange between random pairs, answers delivered in shuffled batches, some
  // twice, until no pair has anything left to send.
  for (int pass = 0; pass < 20; ++pass) {
    bool sent_any = false;
    for (int i = 0; i < 6; ++i) {
      Replica& from = *nodes[rng() % 3];
      Replica& to = *nodes[rng() % 3];
      if (&from == &to) continue;
      auto answer = from.registers_newer_than(to.digest());
      if (answer.empty()) continue;
      sent_any = true;
      std::shuffle(answer.begin(), answer.end(), rng);
      for (std::size_t start = 0; start < answer.size(); start += 3) {
        std::vector<Register> batch(answer.begin() + start,
                                    answer.begin() + std::min(answer.size(), start + 3));
        to.merge(from.node_id(), batch);
        if (rng() % 3 == 0) to.merge(from.node_id(), batch);  // duplicate delivery
      }
    }
    if (!sent_any && pass > 5) break;
  }
  for (auto& a : nodes) {
    for (auto& b : nodes) {
      EXPECT_TRUE(a->registers_newer_than(b->digest()).empty());
    }
  }
  EXPECT_EQ(*nodes[0]->view(), *nodes[1]->view());
  EXPECT_EQ(*nodes[1]->view(), *nodes[2]->view());
  EXPECT_EQ(nodes[0]->view()->topology.screens.size(), 3u);
}

}  // namespace

// Whether one register goes to a peer whose digest holds one entry for it: strictly higher
// precedence only, decided by the admitted version, then the removed flag, then the version.
TEST(ReplicaDigest, SendsOnlyWhatThePeerIsBehindOn) {
  const Register admitted_member = member_register(member("m", {5, "a"}), {3, "b"});
  const Register plain_member = member_register(member("m", {5, "a"}), {7, "b"});
  struct Case {
    const char* name;
    Register ours;
    DigestEntry theirs;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"equal precedence",
       hop(1, {3, "a"}),
       {RegisterKey::of(RegisterKind::HopSpeed), {{}, false, {3, "a"}}},
       false},
      {"their counter lower",
       hop(1, {3, "a"}),
       {RegisterKey::of(RegisterKind::HopSpeed), {{}, false, {2, "z"}}},
       true},
      {"their counter higher",
       hop(1, {3, "a"}),
       {RegisterKey::of(RegisterKind::HopSpeed), {{}, false, {4, "a"}}},
       false},
      {"node bytes decide",
       hop(1, {3, "ab"}),
       {RegisterKey::of(RegisterKind::HopSpeed), {{}, false, {3, "a"}}},
       true},
      {"shorter node first",
       hop(1, {3, "a"}),
       {RegisterKey::of(RegisterKind::HopSpeed), {{}, false, {3, "ab"}}},
       false},
      {"they lack the admitted version",
       admitted_member,
       {RegisterKey::member("m"), {std::nullopt, false, {99, "z"}}},
       true},
      {"they hold it removed",
       plain_member,
       {RegisterKey::member("m"), {Version{5, "a"}, true, {1, "a"}}},
       false},
      {"another Screen id",
       screen_register(screen("s1", "n"), true, true, 0, {1, "a"}),
       {RegisterKey::screen("s2"), {{}, false, {9, "a"}}},
       true},
  };
  for (const Case& c : cases) {
    Replica replica("self", std::nullopt, 0, map_of({c.ours}));
    RegisterDigest digest;
    digest.entries.push_back(c.theirs);
    EXPECT_EQ(replica.registers_newer_than(digest).size(), c.sent ? 1u : 0u) << c.name;
  }
}

TEST(ReplicaMembers, RemovedMemberLookup) {
  const RegisterMap registers =
      map_of({member_register(member("kept", {1, "a"}), {1, "a"}),
              member_register(member("gone", {1, "a"}, true), {2, "a"}), hop(1, {3, "a"})});
  EXPECT_FALSE(Replica::is_removed_member(registers, "nobody"));
  EXPECT_FALSE(Replica::is_removed_member(registers, "kept"));
  EXPECT_TRUE(Replica::is_removed_member(registers, "gone"));
}
