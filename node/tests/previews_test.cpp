// Crossing previews on the input-source side: shared with the members, drawn as strips on this
// Node's displays, kept apart per origin, expiring 3 s after their last update.

#include "quillmere/node/previews.hpp"

#include <gtest/gtest.h>

#include "desk.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;
using protocol::portal_messages::CrossingStrip;
using testing::desk_screen;

class PreviewsTest : public ::testing::Test {
 protected:
  PreviewsTest() {
    desk_.state.attach_previews(portals::crossing_preview_lifetime,
                                desktop_.start()->portal_output);
    // The Screen being arranged: b-1 moved down by 100 mm, beside a-1 from y 100 to 400.
    arranged_.screens = {desk_screen("a-1", "a", 0), desk_screen("b-1", "b", 600, 100)};
  }

  void from_b(PeerMessage m) {
    auto passed = desk_.state.filter_member_message(mesh::mesh_event::Message{"b", std::move(m)});
    EXPECT_EQ(passed, std::nullopt);
  }
  std::size_t stored() const { return desk_.state.previews()->size(); }

  base::clock::VirtualTime virtual_time_;
  testing::Desk desk_;
  platform::MockDesktop desktop_;
  domain::Topology arranged_;
  // a-1's right edge from 100 to 400 mm: 320 to 1280 px of its display.
  const CrossingStrip strip_{{0, 0, 1920, 1280}, domain::Edge::Right, 320, 1280};
};

TEST_F(PreviewsTest, StripsOnOwnDisplaysWhereTheArrangedScreenMeetsItsNeighbours) {
  EXPECT_EQ(crossings::preview_strips("a", desk_.state.topology(), "b-1", arranged_),
            (std::vector<CrossingStrip>{strip_}));
  // Not the arranged Screen's neighbour, or no display here: no strips.
  EXPECT_TRUE(crossings::preview_strips("a", desk_.state.topology(), "c-1", arranged_).empty());
  domain::Topology plain = desk_.state.topology();
  plain.screens[0].system.reset();
  EXPECT_TRUE(crossings::preview_strips("a", plain, "b-1", arranged_).empty());
}

TEST_F(PreviewsTest, ALocalPreviewIsSharedAndExpiresWithOneEmptyList) {
  desk_.state.apply_local_preview({5, ipc::CrossingPreview{"b-1", arranged_}});
  const auto sent = desk_.links->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message,
            (PeerMessage{protocol::messages::CrossingUpdate{5, "b-1", arranged_}}));
  EXPECT_EQ(desktop_.crossings(), (std::vector<std::vector<CrossingStrip>>{{strip_}}));
  EXPECT_EQ(desk_.state.next_preview_deadline(), base::clock::Clock::now() + 3s);

  base::clock::advance(desk_.io, 2999ms);
  desk_.state.expire_previews();
  EXPECT_EQ(stored(), 1u);
  base::clock::advance(desk_.io, 1ms);
  desk_.state.expire_previews();
  desk_.state.expire_previews();
  EXPECT_EQ(desktop_.crossings(), (std::vector<std::vector<CrossingStrip>>{{strip_}, {}}));
  EXPECT_EQ(desk_.state.next_preview_deadline(), std::nullopt);
}

TEST_F(PreviewsTest, PreviewsOfTwoNodesWithOneIdStayApartAndLeaveWithTheirNode) {
  desk_.state.apply_local_preview({1, ipc::CrossingPreview{"b-1", arranged_}});
  from_b(protocol::messages::CrossingUpdate{1, "b-1", arranged_});
  EXPECT_EQ(stored(), 2u);
  from_b(protocol::messages::CrossingEnded{1});
  EXPECT_EQ(stored(), 1u);
  from_b(protocol::messages::CrossingUpdate{2, "b-1", arranged_});
  auto passed = desk_.state.filter_member_message(mesh::mesh_event::Disconnected{"b"});
  EXPECT_TRUE(passed && std::holds_alternative<mesh::mesh_event::Disconnected>(*passed));
  EXPECT_EQ(stored(), 1u);
  // Other messages pass unchanged.
  auto other = desk_.state.filter_member_message(
      mesh::mesh_event::Message{"b", protocol::messages::LeaseAck{3}});
  EXPECT_TRUE(other && std::holds_alternative<mesh::mesh_event::Message>(*other));
}

TEST_F(PreviewsTest, AnEndForAnUnknownPreviewSendsNothing) {
  from_b(protocol::messages::CrossingEnded{9});
  EXPECT_TRUE(desktop_.crossings().empty());
}

TEST_F(PreviewsTest, ClearingWhileStripsShowSendsOneEmptyList) {
  from_b(protocol::messages::CrossingUpdate{2, "b-1", arranged_});
  desk_.state.clear_previews();
  desk_.state.clear_previews();
  EXPECT_EQ(desktop_.crossings(), (std::vector<std::vector<CrossingStrip>>{{strip_}, {}}));
}

}  // namespace
}  // namespace quillmere::node
