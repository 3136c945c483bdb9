// Focus coordination: bringing Focus back to this Node's own Screen, and the Portal attempt
// messages applied to this Node's Portal state.

#include <gtest/gtest.h>

#include "desk.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/testing/input_source_access.hpp"
#include "quillmere/package/declaration.hpp"

namespace quillmere::node {
namespace {

using testing::desk_screen;

class RestoreTest : public ::testing::Test {
 protected:
  std::expected<void, std::string> restore() {
    return desk_.run(desk_.state.restore_local_focus());
  }
  // Focus on b-1, with a position still waiting for b.
  void focus_remote() {
    parts_of(desk_.state).hop().set_focus(desk_.topology.screens[1], 700, 100);
    parts_of(desk_.state).hop().pending_pointer = true;
  }

  testing::Desk desk_;
};

TEST_F(RestoreTest, FocusAlreadyHereOnlyMovesThePointer) {
  desk_.input->enter_screen("a-1", 10, 10);
  desk_.input->set_focus(true);
  parts_of(desk_.state).hop().last_local_position = domain::Point{100, 50};
  ASSERT_TRUE(restore());
  EXPECT_TRUE(desk_.capture->releases.empty());
  EXPECT_EQ(desk_.input->entered_screens().size(), 1u);
  EXPECT_EQ(desk_.input->pointer_position(), (domain::Point{100, 50}));
}

TEST_F(RestoreTest, FromARemoteNodeTheCaptureLetsGoAtTheClampedPoint) {
  focus_remote();
  // a-1 shrank to 300 mm while Focus was away: the pointer lands on its nearest point.
  desk_.edit_topology([](domain::Topology& t) { t.screens[0].width = 300; });
  parts_of(desk_.state).hop().last_local_position = domain::Point{500, 200};
  ASSERT_TRUE(restore());
  ASSERT_EQ(desk_.capture->releases.size(), 1u);
  ASSERT_TRUE(desk_.capture->releases[0]);
  EXPECT_EQ(desk_.capture->releases[0]->x, 300);
  EXPECT_EQ(desk_.capture->releases[0]->screen.id, "a-1");
  const FocusState& f = desk_.state.hop();
  EXPECT_EQ(f.focused_node, "a");
  EXPECT_EQ(f.focused_screen, "a-1");
  EXPECT_EQ(f.position, (domain::Point{300, 200}));
  EXPECT_FALSE(f.pending_pointer);
  EXPECT_EQ(desk_.input->entered_screens().back(), (platform::EnteredScreen{"a-1", 300, 200}));
  EXPECT_TRUE(desk_.input->has_focus());
  // The position that waited for b is not sent any more.
  parts_of(desk_.state).hop().flush_pointer(desk_.state.sender());
  EXPECT_TRUE(desk_.links->take().empty());
}

TEST_F(RestoreTest, AScreenWithoutASystemDisplayIsReleasedWithoutAPlacement) {
  focus_remote();
  desk_.edit_topology([](domain::Topology& t) { t.screens[0].system.reset(); });
  ASSERT_TRUE(restore());
  ASSERT_EQ(desk_.capture->releases.size(), 1u);
  EXPECT_EQ(desk_.capture->releases[0], std::nullopt);
}

TEST_F(RestoreTest, ALastScreenThatChangedHandsGoesToThisNodesFirstScreen) {
  focus_remote();
  desk_.edit_topology([](domain::Topology& t) {
    t.screens[0].node_id = "b";
    t.screens.push_back(desk_screen("a-2", "a", 0, 400));
  });
  ASSERT_TRUE(restore());
  EXPECT_EQ(desk_.state.hop().focused_screen, "a-2");
}

TEST_F(RestoreTest, WithoutAnOwnScreenNothingChanges) {
  focus_remote();
  desk_.edit_topology([](domain::Topology& t) { t.screens.erase(t.screens.begin()); });
  auto restored = restore();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "This Node has no Screen in the Topology");
  EXPECT_TRUE(desk_.capture->releases.empty());
  EXPECT_EQ(desk_.state.hop().focused_screen, "b-1");
  EXPECT_TRUE(desk_.input->entered_screens().empty());
}

// ---- Portal attempt messages

class PortalMessageTest : public ::testing::Test {
 protected:
  PortalMessageTest() {
    desk_.edit_topology(
        [](domain::Topology& t) { t.screens.push_back(desk_screen("c-1", "c", 1200)); });
    desk_.with_portals();
  }

  void apply(PeerMessage m) { desk_.state.apply_portal_message("b", m, base::clock::Clock::now()); }
  static protocol::messages::AttemptStart start(std::uint64_t id, std::string from,
                                                std::string to) {
    protocol::messages::AttemptStart s{id, std::move(from), std::move(to), {}};
    s.look->portal = "spiral";
    s.look->window = package::builtin_window();
    return s;
  }
  std::vector<std::uint64_t> stored() {
    return desk_.state.attempts().drawn()->with_screens([](portals::ScreenPortals& s) {
      std::vector<std::uint64_t> ids;
      for (const auto& a : s.attempts()) ids.push_back(a.key.id);
      return ids;
    });
  }

  testing::Desk desk_;
};

TEST_F(PortalMessageTest, Cases) {
  struct Case {
    const char* name;
    std::vector<PeerMessage> messages;
    std::vector<std::uint64_t> kept;
  };
  const Case cases[] = {
      {"a Screen this Node does not know", {start(1, "a-1", "x-9")}, {}},
      {"both Screens belong to other Nodes", {start(1, "b-1", "c-1")}, {}},
      {"one attempt per id", {start(1, "b-1", "a-1"), start(1, "a-1", "b-1")}, {1}},
      {"a removal of an absent id",
       {start(1, "b-1", "a-1"), protocol::messages::AttemptEnd{7}},
       {1}},
      {"a removal keeps the others in order",
       {start(1, "b-1", "a-1"), start(2, "a-1", "b-1"), start(3, "b-1", "a-1"),
        protocol::messages::AttemptEnd{2}},
       {1, 3}},
      {"other kinds are ignored",
       {protocol::messages::Pointer{}, protocol::messages::KeyInput{}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk_.state.clear_portal_attempts();
    for (const PeerMessage& m : c.messages) apply(m);
    EXPECT_EQ(stored(), c.kept);
  }
  desk_.state.clear_portal_attempts();
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace quillmere::node
