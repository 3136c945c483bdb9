// Three Nodes in one process over the in-memory transport, in virtual time: the election of the
// Input lease's holder, the hand-over to a member with local input, and a Focus Node inserting
// what the holder sends it, restarted after a crash with a key down.

#include "quillmere/node/testing/lease_mesh.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/platform/key_codes.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;
using testing::LeaseMesh;

const std::vector<std::string> all{"a", "b", "c"};

bool settled_holder(LeaseMesh& m, const std::string& id) {
  const LeaseMesh::Node& n = m.node(id);
  return n.lease.current && n.lease.current->input_source == id && n.lease.settled;
}

TEST(LeaseMesh, SimultaneousClaimsEndWithTheGreaterIdAndALateNodeAdoptsIt) {
  LeaseMesh m(all);
  m.start("a");
  m.start("b");
  // Both claim before their link is up, as two Nodes would that elected themselves at once.
  m.claim("a");
  m.claim("b");
  ASSERT_TRUE(m.run_until([&] {
    return m.linked_all({"a", "b"}) && m.holder("a") == "b" && m.holder("b") == "b";
  }));
  m.advance(1s);
  EXPECT_EQ(m.node("a").lease.current, m.node("b").lease.current);
  EXPECT_TRUE(m.node("a").lease.settled);
  EXPECT_TRUE(settled_holder(m, "b"));

  // The third Node waits for its links instead of claiming, and takes the running holder's record.
  m.start("c");
  m.advance(10ms);
  EXPECT_EQ(m.node("c").lease.current, std::nullopt);
  ASSERT_TRUE(m.run_until([&] { return m.linked_all(all) && m.holder("c") == "b"; }));
  m.advance(1s);
  for (const std::string& id : all) {
    EXPECT_EQ(m.node(id).lease.current, m.node("b").lease.current) << id;
    EXPECT_EQ(m.node(id).lease.current->epoch, 1U) << id;
  }
}

TEST(LeaseMesh, AMemberThatNeverConnectsBlocksNoElection) {
  LeaseMesh m(all);
  m.start("a");
  m.start("b");
  // c stays switched off: a and b elect the smaller of them, whose capture runs.
  ASSERT_TRUE(m.run_until([&] { return m.holder("a") == "a" && m.holder("b") == "a"; }));
  EXPECT_TRUE(settled_holder(m, "a"));
  EXPECT_TRUE(m.node("b").lease.settled);
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& id : all) m.start(id);
    ASSERT_TRUE(m.run_until([&] {
      return m.linked_all(all) && m.holder("a") == "a" && m.holder("b") == "a" &&
             m.holder("c") == "a";
    }));
    m.advance(500ms);
  }
  LeaseMesh m{all};
};

TEST_F(HandOver, LocalInputTakesTheLeaseAfterTheHoldersQuiet) {
  EXPECT_FALSE(m.local_input("b"));
  const std::uint64_t before = m.lease_messages();
  // The holder keeps typing every 100 ms: the requester waits.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(m.local_input("a"));
    m.advance(100ms);
    ASSERT_EQ(m.holder("b"), "a");
  }
  EXPECT_EQ(m.node("a").lease.requester, "b");
  // The holder's last input was 100 ms ago; 300 ms after it the hand-over starts.
  const auto quiet_since = base::clock::Clock::now() - 100ms;
  ASSERT_TRUE(m.run_until([&] { return settled_holder(m, "b"); }, 2s));
  EXPECT_GE(base::clock::Clock::now() - quiet_since, handover_quiet);
  EXPECT_LT(base::clock::Clock::now() - quiet_since, handover_quiet + 100ms);
  for (const std::string& id : all) {
    ASSERT_TRUE(m.node(id).lease.current) << id;
    EXPECT_EQ(m.node(id).lease.current->input_source, "b") << id;
    EXPECT_EQ(m.node(id).lease.current->epoch, 2U) << id;
  }
  // Request, an offer and an acknowledgement per member, the commit.
  EXPECT_EQ(m.lease_messages() - before, 6U);
  // b announcing its record settles the others, which ends a's offer.
  m.hop_to("b", "b-screen", 700, 100);
  ASSERT_TRUE(m.run_until([&] { return m.node("a").lease.settled && m.node("c").lease.settled; }));
  EXPECT_FALSE(m.node("a").lease.pending_offer);
}

TEST_F(HandOver, AMemberLeavingMidHandOverCountsAsAcknowledged) {
  m.node("c").frozen = true;  // c reads nothing: it will never acknowledge
  EXPECT_FALSE(m.local_input("b"));
  ASSERT_TRUE(m.run_until([&] {
    const auto& offer = m.node("a").lease.pending_offer;
    return offer && offer->awaited == std::set<std::string, std::less<>>{"c"};
  }));
  EXPECT_FALSE(m.node("b").lease.settled);
  m.stop("c");
  ASSERT_TRUE(m.run_until([&] { return settled_holder(m, "b"); }));
  EXPECT_EQ(m.holder("a"), "b");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LeaseMesh, FocusNodeInsertsWhatTheHolderSendsAndReleasesAfterACrash) {
  base::testing::TempFolder folder;
  LeaseMesh m(all, folder.path());
  for (const std::string& id : all) m.start(id);
  ASSERT_TRUE(m.run_until([&] { return m.linked_all(all) && settled_holder(m, "a"); }));
  ASSERT_TRUE(m.run_until([&] { return m.holder("b") == "a"; }));

  // a Hops onto b's Screen: b enters it at the entry point.
  m.hop_to("a", "b-screen", 610, 50);
  LeaseMesh::Node& b = m.node("b");
  ASSERT_TRUE(m.run_until([&] { return b.input->has_focus(); }));
  EXPECT_EQ(b.input->entered_screens().back(), (platform::EnteredScreen{"b-screen", 610, 50}));

  LeaseMesh::Node& a = m.node("a");
  a.hop->position = domain::Point{650, 80};
  a.hop->pending_pointer = true;
  a.hop->flush_pointer(a.sender);
  a.hop->send_pointer_action(a.sender,
                             protocol::messages::pointer_action::Button{MouseButton::Left, true});
  a.hop->send_pointer_action(a.sender,
                             protocol::messages::pointer_action::Button{MouseButton::Left, false});
  domain::LayoutToggleConfig toggle;
  toggle.effective = domain::Chord{0x2C, platform::modifier::meta};  // Space with the Windows key
  ChordState chord = ChordState::Armed;
  for (platform::captured::Key key :
       {platform::captured::Key{0x04, true, 0}, platform::captured::Key{0x04, false, 0},
        platform::captured::Key{0x2C, true, platform::modifier::meta},
        platform::captured::Key{0x2C, false, 0}}) {
    send_key(a.sender, *a.hop, toggle, chord, key);
  }
  ASSERT_TRUE(m.run_until([&] { return b.input->layout_switch_count() == 1; }));
  m.advance(100ms);
  const auto pointers = b.input->inserted_pointers();
  ASSERT_EQ(pointers.size(), 4U);
  EXPECT_EQ(pointers[1].x, 650);
  EXPECT_EQ(pointers[2].action,
            PointerAction(protocol::messages::pointer_action::Button{MouseButton::Left, true}));
  EXPECT_EQ(b.input->inserted_keys(),
            (std::vector<platform::KeyInsertion>{{0x04, true}, {0x04, false}}));
  EXPECT_TRUE(b.input_failures.empty());

  // Input for a Screen outside b's Focus is refused with its text.
  base::log::TestSink sink;
  a.sender.send_to_node("b", protocol::messages::Pointer{"c-screen", 1250, 50, {}});
  ASSERT_TRUE(m.run_until([&] { return !b.input_failures.empty(); }));
  EXPECT_EQ(b.input_failures,
            (std::vector<std::string>{std::string(texts::pointer_outside_focus)}));
  auto warned = sink.find(base::log::Level::Warn, targets::input_source, "could not apply input");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].field("error"), texts::pointer_outside_focus);

  // Shift goes down on b, and b is killed before it comes up.
  send_key(a.sender, *a.hop, toggle, chord, platform::captured::Key{0xE1, true, 2});
  ASSERT_TRUE(m.run_until([&] { return b.input->inserted_keys().size() == 3; }));
  const auto file = folder.path() / "b" / held_input::file_name;
  EXPECT_EQ(read_file(file), R"([{"Key":225}])");
  m.crash("b");
  m.start("b");
  EXPECT_EQ(m.node("b").input->inserted_keys(),
            (std::vector<platform::KeyInsertion>{{0xE1, false}}));
  EXPECT_EQ(read_file(file), "[]");
  EXPECT_FALSE(m.node("b").focus->remote_input.release_pending);
}

}  // namespace
}  // namespace quillmere::node
