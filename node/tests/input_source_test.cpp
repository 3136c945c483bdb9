// The input-source loop in virtual time: pointer motion to a remote Focus Node is coalesced to
// one Pointer per 8 ms with the newest position, nothing is sent while the pointer stands still,
// an idle Node wakes for nothing, the hand-over deadline gives the lease to its requester, and a
// focused Screen that leaves the Topology gives Focus back to this Node.

#include "input_source_fixture.hpp"
#include "quillmere/node/testing/input_source_access.hpp"

namespace quillmere::node {
namespace {

using base::log::Level;
using testing::InputSourceTest;
using testing::write_screen;
using namespace std::chrono_literals;

TEST_F(InputSourceTest, PointerAt1000HzIsCoalescedTo8msWithTheNewestPosition) {
  hold_lease("b", "b-1", 700, 200);
  start();
  const base::clock::TimePoint begin = base::clock::Clock::now();
  std::vector<std::pair<base::clock::TimePoint, protocol::messages::Pointer>> sent;
  for (int ms = 0; ms < 200; ++ms) {
    move_pointer(1.0);
    base::clock::advance(io_, 1ms);
    for (auto& p : pointers_sent()) sent.emplace_back(base::clock::Clock::now(), p);
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_LE(sent.size(), 200u / 8 + 1);
  EXPECT_GE(sent.size(), 200u / 8 - 1);
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_GE(sent[i].first - sent[i - 1].first, 8ms) << "message " << i;
  for (auto& [at, p] : sent) {
    EXPECT_EQ(p.screen, "b-1");
    // Every message carries the position of the newest motion before it left.
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_DOUBLE_EQ(p.x, 700.0 + Ms(at - begin).count());
  }
  // The last position reaches the Focus Node, and nothing follows while the pointer stands still.
  base::clock::advance(io_, 8ms);
  auto last = pointers_sent();
  const double final_x = last.empty() ? sent.back().second.x : last.back().x;
  EXPECT_DOUBLE_EQ(final_x, 900.0);
  base::clock::advance(io_, 500ms);
  EXPECT_TRUE(pointers_sent().empty());
  // A motion that leaves the pointer where it is (against the Screen's right border) sends
  // nothing either.
  parts_of(*state_).hop().position.x = 1200;
  move_pointer(5.0);
  base::clock::advance(io_, 50ms);
  EXPECT_TRUE(pointers_sent().empty());
}

// A motion whose 8 ms turn has come goes out in the pass that handled it, ahead of that pass's
// Focus announcement; one that must wait for its turn still waits. A Focus Node the lease's record
// does not name yet (Focus just moved to it) hears of its Focus before its first Pointer.
TEST_F(InputSourceTest, ADueMotionLeavesInItsOwnPassAheadOfTheFocusItMoved) {
  hold_lease("b", "b-1", 700, 200);
  start();
  base::clock::advance(io_, 20ms);
  auto kinds = [&] {
    std::vector<std::string_view> out;
    for (auto& m : links_->take()) out.push_back(m.message.kind_name());
    return out;
  };
  move_pointer(1.0);
  base::clock::run_ready(io_);
  EXPECT_EQ(kinds(), (std::vector<std::string_view>{"Pointer", "Focus"}));
  base::clock::advance(io_, 1ms);
  move_pointer(1.0);
  base::clock::run_ready(io_);
  EXPECT_EQ(kinds(), (std::vector<std::string_view>{"Focus"}));
  base::clock::advance(io_, 7ms);
  EXPECT_EQ(kinds(), (std::vector<std::string_view>{"Pointer"}));

  // The lease's record still names this Node's own Screen while the pointer is b-1's.
  base::clock::advance(io_, 20ms);
  parts_of(*state_).lease().set_current(Focus{1, "a", "a", "a-1", 300, 200}, true);
  move_pointer(1.0);
  base::clock::advance(io_, 1ms);
  EXPECT_EQ(kinds(), (std::vector<std::string_view>{"Focus", "Pointer"}));
}

TEST_F(InputSourceTest, AnIdleNodeWakesForNothing) {
  hold_lease("a", "a-1", 300, 200);
  start();
  base::clock::advance(io_, 1s);
  const std::uint64_t passes = state_->passes();
  base::clock::advance(io_, 60s);
  EXPECT_EQ(state_->passes(), passes);
  EXPECT_TRUE(links_->take().empty());
  // Held input that could not be released arms the 100 ms retry until it is gone.
  parts_of(*state_).placement().node().remote_input.held.insert(HeldInput::key(30));
  input_->fail_key_insertions(1);
  parts_of(*state_).placement().node().remote_input.release_pending = true;
  (void)local_.try_send(
      LocalInput{platform::captured::Key{0, false, 0}, base::clock::Clock::now()});
  base::clock::advance(io_, 1s);
  EXPECT_FALSE(parts_of(*state_).placement().node().remote_input.release_pending);
  const std::uint64_t after_retry = state_->passes();
  base::clock::advance(io_, 10s);
  EXPECT_EQ(state_->passes(), after_retry);
}

TEST_F(InputSourceTest, TheHandoverDeadlineGivesTheLeaseToItsRequester300msAfterTheLastInput) {
  hold_lease("a", "a-1", 300, 200);
  start();
  // b's capture runs and it asks for the lease.
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::InputReady{true}}}));
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::LeaseRequest{1}}}));
  base::clock::advance(io_, 200ms);
  // Local input pushes the deadline on.
  move_pointer(1.0);
  base::clock::advance(io_, 250ms);
  for (auto& m : links_->take())
    EXPECT_FALSE(m.message.get_if<protocol::messages::LeaseHandover>());
  base::clock::advance(io_, 100ms);
  std::vector<Focus> offers;
  for (auto& m : links_->take())
    if (const auto* offer = m.message.get_if<protocol::messages::LeaseHandover>())
      offers.push_back(offer->focus);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].input_source, "b");
  EXPECT_EQ(offers[0].epoch, 2u);
  EXPECT_FALSE(state_->holding());
  EXPECT_TRUE(desktop_.suppressed());
}

TEST_F(InputSourceTest, AHopDuringTheHandOverIsQueuedNewestOnlyAndDrivenOnceItCompletes) {
  parts_of(*state_).lease().set_current(Focus{1, "b", "b", "b-1", 700, 200}, true);
  start();
  auto from_b = [&](PeerMessage m) {
    ASSERT_TRUE(events_.send(mesh::MeshEvent{mesh::mesh_event::Message{"b", std::move(m)}}));
    base::clock::run_ready(io_);
  };
  // b hands the lease over: this Node acknowledges and waits for the commit.
  from_b(protocol::messages::LeaseHandover{Focus{2, "a", "b", "b-1", 700, 200}});
  bool acknowledged = false;
  for (auto& m : links_->take())
    if (const auto* ack = m.message.get_if<protocol::messages::LeaseAck>())
      acknowledged = ack->epoch == 2;
  EXPECT_TRUE(acknowledged);
  ASSERT_FALSE(state_->holding());
  // Two pointer positions arrive meanwhile; only the newer one (past b-1's left edge) stays.
  ASSERT_TRUE(local_.try_send(LocalInput{PointerPosition{{650, 200}}, base::clock::Clock::now()}));
  ASSERT_TRUE(local_.try_send(LocalInput{PointerPosition{{590, 200}}, base::clock::Clock::now()}));
  base::clock::advance(io_, 5ms);
  EXPECT_EQ(state_->queued_hop(), (domain::Point{590, 200}));
  EXPECT_EQ(state_->hop().focused_node, "a");
  // The commit completes the hand-over and the queued Hop is driven: Focus comes onto a-1.
  from_b(protocol::messages::LeaseCommit{2});
  EXPECT_TRUE(state_->holding());
  EXPECT_FALSE(state_->queued_hop());
  EXPECT_EQ(state_->hop().focused_screen, "a-1");
  EXPECT_TRUE(input_->has_focus());
  std::optional<Focus> announced;
  for (auto& m : links_->take())
    if (const auto* f = m.message.get_if<protocol::messages::Focus>()) announced = f->focus;
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->epoch, 2u);
  EXPECT_EQ(announced->focus_node, "a");
  EXPECT_EQ(announced->screen, "a-1");
}

TEST_F(InputSourceTest, AFocusedScreenThatLeavesTheTopologyReturnsFocusHome) {
  hold_lease("b", "b-1", 700, 200);
  start();
  write_screen(*replica_, "b-1", "b", 600, false);
  base::clock::advance(io_, 10ms);
  EXPECT_TRUE(sink_.contains(Level::Warn, "quillmere_core::mesh::input_source",
                             std::string(texts::focus_screen_lost)));
  EXPECT_EQ(state_->hop().focused_screen, "a-1");
  EXPECT_TRUE(input_->has_focus());
  // The members learn the new Focus, and the loop goes on.
  bool announced = false;
  for (auto& m : links_->take())
    if (const auto* f = m.message.get_if<protocol::messages::Focus>())
      announced = f->focus.screen == "a-1" && f->focus.focus_node == "a";
  EXPECT_TRUE(announced);
  EXPECT_FALSE(task_.finished());
  const InputSourceStatus status = status_.subscribe().peek();
  ASSERT_TRUE(status.focus);
  EXPECT_EQ(status.focus->screen, "a-1");
}

// A changed view with a Screen that cannot be routed to (here one whose width rounds away far
// out on the canvas) is still taken up: that Screen is left out, named, and the rest stays.
TEST_F(InputSourceTest, AScreenWithBadBoundsIsLeftOutOfAChangedTopology) {
  hold_lease("a", "a-1", 300, 200);
  start();
  domain::Screen bad = domain::Screen::new_assumed("b", 1e308, 0);
  bad.id = "b-1";
  ASSERT_TRUE(replica_->write_register(
      replica_->lock(), mesh::RegisterKey::screen("b-1"),
      mesh::RegisterValue::screen(mesh::ScreenEntry{bad, true, false, 600})));
  const std::uint64_t changes = state_->topology_changes();
  base::clock::advance(io_, 10ms);
  EXPECT_FALSE(
      sink_.contains(Level::Warn, "quillmere_core::mesh::input_source", "could not route input"));
  const auto left_out = sink_.find(Level::Warn, "quillmere_core::mesh::input_source",
                                   "left out a Screen with invalid bounds");
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].field("screen"), "b-1");
  EXPECT_EQ(state_->topology_changes(), changes + 1);
  EXPECT_EQ(state_->topology().screen("b-1"), nullptr);
  EXPECT_NE(state_->topology().screen("a-1"), nullptr);
}

TEST_F(InputSourceTest, MessagesFromAMemberThatIsNotTheHolderChangeNothing) {
  hold_lease("a", "a-1", 300, 200);
  start();
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::KeyInput{30, true}}}));
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::CanInsert{false}}}));
  ASSERT_TRUE(events_.send(
      mesh::MeshEvent{mesh::mesh_event::Message{"b", protocol::messages::CanInsert{false}}}));
  base::clock::advance(io_, 10ms);
  EXPECT_TRUE(input_->inserted_keys().empty());
  const auto status = status_.subscribe().peek();
  EXPECT_EQ(status.cannot_insert, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace quillmere::node
