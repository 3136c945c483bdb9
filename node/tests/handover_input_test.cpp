// Input pressed on a Node while the Input lease is handed to it: kept in order, each press with
// its release, and delivered to the Focus Node the lease settles on, or to the Node's own desktop;
// over real QUIC between Nodes started with Node::run, and the record's own rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "quillmere/node/input_parts.hpp"
#include "running_nodes.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;
using platform::captured::Action;
using platform::captured::Key;
using platform::captured::Motion;
using protocol::messages::MouseButton;
using protocol::messages::pointer_action::Button;

void screen(mesh::Replica& r, const std::string& id, const std::string& node, double x) {
  domain::Screen s = domain::Screen::new_assumed(node, x, 0);
  s.id = id;
  s.width = 600;
  s.height = 400;
  auto written =
      r.write_register(r.lock(), mesh::RegisterKey::screen(id),
                       mesh::RegisterValue::screen(mesh::ScreenEntry{s, true, false, x / 1000}));
  ASSERT_TRUE(written) << written.error().text();
}

class HandoverInputTest : public testing::RunningNodes {
 protected:
  // a and b, a-1 left of b-1; a holds the lease first.
  void SetUp() override {
    make({"a", "b"}, [](mesh::Replica& r) {
      screen(r, "a-1", "a", 0);
      screen(r, "b-1", "b", 600);
    });
    for (const std::string id : {"a", "b"}) start(id);
    ASSERT_TRUE(run_until([&] { return all_linked() && lease_agreed(); }, 20s));
    ASSERT_EQ(status("a").focus->holder, "a");
  }

  bool holder_everywhere(const std::string& id) {
    for (const std::string node : {"a", "b"}) {
      const auto focus = status(node).focus;
      if (!focus || focus->holder != id || !status(id).input_source) return false;
    }
    return true;
  }

  // b's own mouse moves: b asks for the lease and gets it once a is quiet.
  void b_takes_the_lease() {
    feed("b", Motion{{500, 200}, {4, 0}, {0, 0, 600, 400}});
    ASSERT_TRUE(run_until([&] { return holder_everywhere("b"); }, 5s));
  }

  // Keys and buttons a presses while it takes the lease back: some while the hand-over runs,
  // the last release once it is done.
  void a_types_while_taking_the_lease_back() {
    feed("a", Key{30, true, 0});
    feed("a", Action{Button{MouseButton::Left, true}});
    feed("a", Key{30, false, 0});
    feed("a", Key{0xE1, true, 2});  // Shift, still down when the lease arrives
    ASSERT_FALSE(status("a").input_source);
    ASSERT_TRUE(run_until([&] { return holder_everywhere("a"); }, 5s));
    feed("a", Action{Button{MouseButton::Left, false}});
  }

  std::vector<PointerAction> actions(const std::string& id) {
    std::vector<PointerAction> out;
    for (const auto& p : input(id).inserted_pointers())
      if (!std::holds_alternative<protocol::messages::pointer_action::Move>(p.action))
        out.push_back(p.action);
    return out;
  }
};

TEST_F(HandoverInputTest, InputPressedDuringTheHandOverReachesTheFocusNodeInOrder) {
  feed("a", PointerPosition{{610, 150}});
  ASSERT_TRUE(run_until([&] { return status("b").focus->focus_node == "b"; }, 5s));
  b_takes_the_lease();
  a_types_while_taking_the_lease_back();
  ASSERT_TRUE(run_until([&] { return actions("b").size() == 2; }, 5s));
  EXPECT_EQ(status("a").focus->focus_node, "b");
  EXPECT_EQ(input("b").inserted_keys(),
            (std::vector<platform::KeyInsertion>{{30, true}, {30, false}, {0xE1, true}}));
  EXPECT_EQ(actions("b"), (std::vector<PointerAction>{Button{MouseButton::Left, true},
                                                      Button{MouseButton::Left, false}}));
  // Shift's own release follows from the capture once it comes up.
  feed("a", Key{0xE1, false, 0});
  ASSERT_TRUE(run_until([&] { return input("b").inserted_keys().size() == 4; }, 5s));
  EXPECT_EQ(input("b").inserted_keys().back(), (platform::KeyInsertion{0xE1, false}));
  EXPECT_TRUE(input("a").inserted_keys().empty());
}

TEST_F(HandoverInputTest, WithFocusOnItsOwnScreenTheInputReachesTheNodesDesktopPaired) {
  b_takes_the_lease();
  // b's pointer is on a's Screen: taking the lease back leaves Focus here.
  feed("b", PointerPosition{{590, 150}});
  ASSERT_TRUE(run_until([&] { return status("a").focus->focus_node == "a"; }, 5s));
  a_types_while_taking_the_lease_back();
  ASSERT_TRUE(run_until([&] { return input("a").inserted_keys().size() == 4; }, 5s));
  EXPECT_EQ(status("a").focus->focus_node, "a");
  // The press held back from this desktop is released here too: the capture keeps its release.
  EXPECT_EQ(input("a").inserted_keys(), (std::vector<platform::KeyInsertion>{
                                            {30, true}, {30, false}, {0xE1, true}, {0xE1, false}}));
  EXPECT_EQ(actions("a"), (std::vector<PointerAction>{Button{MouseButton::Left, true}}));
  EXPECT_EQ(input("a").released_buttons(), (std::vector<MouseButton>{MouseButton::Left}));
}

// ---- the record

platform::CapturedInput key(std::uint16_t code, bool pressed, base::clock::TimePoint at) {
  return platform::CapturedInput{Key{code, pressed, 0}, at};
}

TEST(HandoverInputRecord, KeepsPressesWithTheirReleasesWithinItsLimits) {
  const base::clock::TimePoint t0{std::chrono::seconds(100)};
  HandoverInput kept;
  EXPECT_EQ(kept.began(), std::nullopt);
  kept.keep(platform::CapturedInput{Motion{{1, 1}, {1, 0}, {0, 0, 10, 10}}, t0});
  EXPECT_EQ(kept.began(), t0);
  kept.keep(key(4, false, t0));  // a release whose press was never kept
  kept.keep(key(5, true, t0));
  kept.keep(key(5, false, t0));
  EXPECT_EQ(kept.take(t0 + 1s),
            (std::vector<platform::CapturedInput>{key(5, true, t0), key(5, false, t0)}));
  EXPECT_EQ(kept.began(), t0);

  // A press too old when the lease arrives goes with its repeat and its release.
  kept.keep(key(6, true, t0));
  kept.keep(key(7, true, t0 + 4s));
  kept.keep(key(6, true, t0 + 5s));
  kept.keep(key(6, false, t0 + 6s));
  EXPECT_EQ(kept.take(t0 + 6s), (std::vector<platform::CapturedInput>{key(7, true, t0 + 4s)}));

  // Past the press limit nothing more is kept, nor the releases of what was refused.
  for (std::uint16_t code = 1; code <= HandoverInput::max_presses + 1; ++code)
    kept.keep(key(code, true, t0));
  for (std::uint16_t code = 1; code <= HandoverInput::max_presses + 1; ++code)
    kept.keep(key(code, false, t0));
  const auto taken = kept.take(t0);
  EXPECT_EQ(taken.size(), 2 * HandoverInput::max_presses);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), key(HandoverInput::max_presses + 1, false, t0)),
            0);
  kept.clear();
  EXPECT_EQ(kept.began(), std::nullopt);
}

}  // namespace
}  // namespace quillmere::node
