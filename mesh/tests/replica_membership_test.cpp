// Membership operations.

#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "replica_fixtures.hpp"

using namespace quillmere;
using namespace quillmere::mesh;
using namespace quillmere::mesh::testing;

namespace {

Fingerprint print(std::uint8_t b) {
  Fingerprint f;
  f.fill(b);
  return f;
}

base::SocketAddr addr(const char* text) { return *base::SocketAddr::parse(text); }

class Membership : public ::testing::Test {
 protected:
  Replica replica_{"self", std::nullopt, 0, {}};
  std::vector<RegisterChanges> drain(base::async::BroadcastReceiver<RegisterChanges>& r) {
    std::vector<RegisterChanges> out;
    while (auto c = r.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

TEST_F(Membership, EnsureOwnMember) {
  auto changes = replica_.subscribe_changes();
  auto own = replica_.ensure_own_member(print(1));
  ASSERT_TRUE(own);
  auto sent = drain(changes);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].registers.at(0).key.kind, RegisterKind::MeshHash);
  EXPECT_EQ(sent[0].registers.at(0).version.counter, 1u);
  EXPECT_EQ(sent[1].registers.at(0).version, (Version{2, "self"}));
  EXPECT_EQ(own->admitted, (Version{2, "self"}));
  EXPECT_EQ(own->display_name, "self");
  // The same fingerprint again: nothing.
  EXPECT_EQ(replica_.ensure_own_member(print(1)), own);
  EXPECT_TRUE(drain(changes).empty());
  // A new certificate: a fresh admission, the Mesh hash stays.
  auto renewed = replica_.ensure_own_member(print(2));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->admitted.counter, 3u);
  ASSERT_EQ(drain(changes).size(), 1u);
}

// Members always come with a Mesh hash: one lost (say, dropped from the file as unreadable) is
// made anew, while the own member, still current, stays as it is.
TEST_F(Membership, EnsureOwnMemberRestoresAMissingMeshHash) {
  Member own = member("self", {3, "self"});
  own.fingerprint = print(1);
  Replica replica("self", std::nullopt, 3, map_of({member_register(own, {3, "self"})}));
  EXPECT_FALSE(replica.view()->mesh_hash);
  auto changes = replica.subscribe_changes();
  auto ensured = replica.ensure_own_member(print(1));
  ASSERT_TRUE(ensured);
  EXPECT_EQ(*ensured, own);
  const auto sent = drain(changes);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].registers.at(0).key.kind, RegisterKind::MeshHash);
  EXPECT_EQ(sent[0].registers.at(0).version, (Version{4, "self"}));
  ASSERT_TRUE(replica.view()->mesh_hash);
  EXPECT_EQ(replica.view()->members, std::vector<Member>{own});
  // Once there, it stays.
  const auto hash = replica.view()->mesh_hash;
  ASSERT_TRUE(replica.ensure_own_member(print(1)));
  EXPECT_TRUE(drain(changes).empty());
  EXPECT_EQ(replica.view()->mesh_hash, hash);
}

TEST_F(Membership, Addresses) {
  ASSERT_TRUE(replica_.admit_member("b", "B", std::nullopt, std::nullopt, print(3), {}));
  auto member_b = [&] { return *Replica::active_member(replica_.lock(), "b"); };
  EXPECT_EQ(replica_.note_member_address("b", addr("10.0.0.1:1")), true);
  EXPECT_EQ(replica_.note_member_address("b", addr("10.0.0.1:1")), false);
  for (const char* a : {"10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1"})
    ASSERT_TRUE(replica_.note_member_address("b", addr(a)));
  // Present later in the list: moves to the front.
  EXPECT_EQ(replica_.note_member_address("b", addr("10.0.0.2:1")), true);
  EXPECT_EQ(member_b().addresses,
            (std::vector<base::SocketAddr>{addr("10.0.0.2:1"), addr("10.0.0.4:1"),
                                           addr("10.0.0.3:1"), addr("10.0.0.1:1")}));
  // A fifth address drops the oldest.
  ASSERT_TRUE(replica_.note_member_address("b", addr("10.0.0.5:1")));
  EXPECT_EQ(member_b().addresses.size(), 4u);
  EXPECT_EQ(member_b().addresses.back(), addr("10.0.0.3:1"));
  EXPECT_EQ(replica_.note_member_address("nobody", addr("10.0.0.9:1")), false);

  const auto before = replica_.lock().counter();
  ASSERT_TRUE(replica_.set_member_addresses("b", addr("10.0.0.3:1")));  // listed: nothing
  EXPECT_EQ(replica_.lock().counter(), before);
  ASSERT_TRUE(replica_.set_member_addresses("b", addr("10.0.0.7:1")));
  EXPECT_EQ(member_b().addresses, std::vector<base::SocketAddr>{addr("10.0.0.7:1")});
}

TEST_F(Membership, JoinLeaveRemoveTexts) {
  ASSERT_TRUE(replica_.ensure_own_member(print(1)));
  ASSERT_TRUE(replica_.set_hop_settings({900, true, true, false, false, {}}));
  EXPECT_EQ(replica_.leave_mesh(), ReplicaResult<void>{});
  EXPECT_EQ(replica_.leave_mesh().error().text(), "This computer is not a member of a Mesh");
  ASSERT_TRUE(replica_.become_own_mesh());

  // A removed other member does not block joining, and goes with everything else.
  replica_.merge("x", {member_register(member("gone", {1, "x"}, true), {9, "x"})});
  ASSERT_TRUE(replica_.join_mesh_of_member("host", print(5), addr("10.0.0.1:4000")));
  {
    auto lock = replica_.lock();
    std::vector<RegisterKey> keys;
    for (const auto& [key, reg] : lock.registers()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<RegisterKey>{RegisterKey::member("host"), RegisterKey::member("self")}));
    const auto& host =
        *lock.registers().at(RegisterKey::member("host")).value.get_if<RegisterKind::Member>();
    EXPECT_EQ(host.admitted, (Version{0, "host"}));
  }
  EXPECT_FALSE(replica_.is_alone());
  EXPECT_EQ(replica_.join_mesh_of_member("other", print(6), addr("10.0.0.2:4000")).error().text(),
            "Leave the current Mesh before joining another");
  EXPECT_EQ(replica_.remove_member("self").error().text(),
            "Leave the Mesh to remove this computer");
  EXPECT_EQ(replica_.remove_member("nobody").error().text(), "nobody is not a member of this Mesh");
}

TEST_F(Membership, RemoveMemberClearsItsScreensUnderOneVersion) {
  ASSERT_TRUE(replica_.admit_member("b", "B", "model", "os", print(3), {}));
  replica_.merge("b", {screen_register(screen("b1", "b"), true, false, 0, {5, "b"}),
                       screen_register(screen("b2", "b", 700), true, false, 1, {5, "b"})});
  auto changes = replica_.subscribe_changes();
  base::log::TestSink sink;
  ASSERT_TRUE(replica_.remove_member("b"));
  EXPECT_TRUE(sink.contains(base::log::Level::Info, "quillmere_core::mesh::replica::membership",
                            "removing a member"));
  auto change = changes.try_recv();
  ASSERT_TRUE(change);
  ASSERT_EQ(change->registers.size(), 3u);
  EXPECT_EQ(change->registers[0].key, RegisterKey::screen("b1"));
  EXPECT_EQ(change->registers[1].key, RegisterKey::screen("b2"));
  EXPECT_EQ(change->registers[2].key, RegisterKey::member("b"));
  for (const auto& reg : change->registers) EXPECT_EQ(reg.version, (Version{6, "self"}));
  EXPECT_TRUE(replica_.view()->topology.screens.empty());
  EXPECT_EQ(replica_.remove_member("b").error().text(), "b is not a member of this Mesh");
  EXPECT_TRUE(replica_.is_alone());
}

TEST_F(Membership, BecomeOwnMeshKeepsScreensAndSendsNothing) {
  ASSERT_TRUE(replica_.ensure_own_member(print(1)));
  ASSERT_TRUE(replica_.admit_member("b", "B", std::nullopt, std::nullopt, print(3), {}));
  replica_.merge("b", {screen_register(screen("b1", "b"), true, false, 0, {9, "b"})});
  const auto hash = replica_.view()->mesh_hash;
  auto changes = replica_.subscribe_changes();
  auto views = replica_.subscribe();
  ASSERT_TRUE(replica_.become_own_mesh());
  EXPECT_FALSE(changes.try_recv());
  ASSERT_TRUE(views.has_changed());
  const auto view = views.get();
  EXPECT_NE(view->mesh_hash, hash);
  ASSERT_EQ(view->members.size(), 1u);
  EXPECT_EQ(view->members[0].admitted, (Version{11, "self"}));  // hash at 10, member at 11
  EXPECT_EQ(view->topology.screens.size(), 1u);
}

TEST_F(Membership, UpdateOwnMember) {
  ASSERT_TRUE(replica_.ensure_own_member(print(1)));
  ASSERT_TRUE(replica_.update_own_member("Desk", "Linux"));
  const auto after = replica_.lock().counter();
  ASSERT_TRUE(replica_.update_own_member("Desk", "Linux"));
  EXPECT_EQ(replica_.lock().counter(), after);
  const auto own = *Replica::active_member(replica_.lock(), "self");
  EXPECT_EQ(own.model, "Desk");
  EXPECT_EQ(own.admitted, (Version{2, "self"}));
}

}  // namespace
