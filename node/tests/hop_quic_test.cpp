// Hops between Nodes started with Node::run over real QUIC on 127.0.0.1: the pointer leaves one
// Screen and enters the next at the entry point, motion moves it there at the two displays' scale,
// the keyboard follows, nothing Hops while a button is held, touching displays of one remote Node
// get NativeHop, Focus comes home when its Node is lost, and a lost Input source is replaced under
// the next epoch.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "running_nodes.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;
using platform::captured::Action;
using platform::captured::Key;
using platform::captured::Motion;

// A Screen of `node` at (x, y), 600 × 400 mm unless told, with a system display when bounds are
// given.
void screen(mesh::Replica& r, const std::string& id, const std::string& node, double x, double y,
            std::optional<domain::DesktopRect> bounds = std::nullopt, double width = 600,
            double height = 400) {
  domain::Screen s = domain::Screen::new_assumed(node, x, y);
  s.id = id;
  s.width = width;
  s.height = height;
  if (bounds) s.system = domain::SystemDisplay{*bounds, {}, false};
  auto written = r.write_register(
      r.lock(), mesh::RegisterKey::screen(id),
      mesh::RegisterValue::screen(mesh::ScreenEntry{s, true, false, x + y / 1000}));
  ASSERT_TRUE(written) << written.error().text();
}

bool holds_key(const platform::InputBackend& input, std::uint16_t key, bool pressed) {
  const auto keys = input.inserted_keys();
  return std::find(keys.begin(), keys.end(), platform::KeyInsertion{key, pressed}) != keys.end();
}

class HopQuicTest : public testing::RunningNodes {
 protected:
  // Starts the members and waits until they are linked and agree on the lease.
  void start_all(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) start(id);
    ASSERT_TRUE(run_until([&] { return all_linked(); }, 20s));
    ASSERT_TRUE(run_until([&] { return lease_agreed(); }, 10s));
  }

  // Every running member's lease names `focus_node` with Focus on `screen`.
  bool focus_everywhere(const std::string& focus_node, const std::string& screen) {
    for (auto& [id, m] : members_) {
      if (!m.node) continue;
      const auto focus = status(id).focus;
      if (!focus || focus->focus_node != focus_node || focus->screen != screen) return false;
    }
    return true;
  }

  // The newest pointer position inserted on the member's desktop has this x.
  bool pointer_reached(const std::string& id, double x) {
    const auto pointers = input(id).inserted_pointers();
    return !pointers.empty() && pointers.back().x == x;
  }

  // Pointer motion by `dx` pixels of a 600-pixel display: `dx` millimetres of a remote Screen.
  void motion(const std::string& id, double dx) {
    feed(id,
         Motion{domain::Point{0, 0}, domain::Point{dx, 0}, domain::DesktopRect{0, 0, 600, 400}});
  }
};

TEST_F(HopQuicTest, ThePointerHopsToTheNextNodeTheKeyboardFollowsAndFocusComesBack) {
  make({"a", "b"}, [](mesh::Replica& r) {
    screen(r, "a-1", "a", 0, 0);
    screen(r, "b-1", "b", 600, 0);
  });
  start_all({"a", "b"});
  const FocusSummary before = *status("a").focus;
  ASSERT_EQ(before.holder, "a");

  // Past a-1's right edge: one Focus with the lease's epoch, and b enters b-1 at the edge.
  feed("a", PointerPosition{{610, 150}});
  ASSERT_TRUE(run_until([&] { return focus_everywhere("b", "b-1"); }, 5s));
  EXPECT_EQ(status("b").focus->epoch, before.epoch);
  EXPECT_EQ(status("b").focus->holder, "a");
  ASSERT_FALSE(input("b").entered_screens().empty());
  EXPECT_EQ(input("b").entered_screens().back(), (platform::EnteredScreen{"b-1", 600, 150}));
  EXPECT_TRUE(input("b").has_focus());
  EXPECT_FALSE(input("a").has_focus());

  // Every following position is inserted on b, the newest last.
  for (int i = 0; i < 10; ++i) motion("a", 5);
  ASSERT_TRUE(run_until([&] { return pointer_reached("b", 650); }, 5s));

  // The keyboard follows; while a button is held the pointer stays on b.
  feed("a", Key{30, true, 0});
  ASSERT_TRUE(run_until([&] { return holds_key(input("b"), 30, true); }, 5s));
  feed("a", Action{protocol::messages::pointer_action::Button{protocol::messages::MouseButton::Left,
                                                              true}});
  feed("a", PointerPosition{{590, 150}});
  feed("a", Key{31, true, 0});
  ASSERT_TRUE(run_until([&] { return holds_key(input("b"), 31, true); }, 5s));
  EXPECT_EQ(status("a").focus->focus_node, "b");
  feed("a", Action{protocol::messages::pointer_action::Button{protocol::messages::MouseButton::Left,
                                                              false}});
  feed("a", Key{31, false, 0});

  // Back past b-1's left edge: Focus returns to a at the edge, and b lets go of what it holds.
  feed("a", PointerPosition{{590, 150}});
  ASSERT_TRUE(run_until([&] { return focus_everywhere("a", "a-1"); }, 5s));
  EXPECT_TRUE(input("a").has_focus());
  EXPECT_EQ(input("a").entered_screens().back(), (platform::EnteredScreen{"a-1", 600, 150}));
  ASSERT_TRUE(run_until([&] { return holds_key(input("b"), 30, false); }, 5s));
  EXPECT_FALSE(input("b").has_focus());

  // The Focus Node is lost while it has Focus: Focus comes home within 3 s.
  feed("a", PointerPosition{{610, 150}});
  ASSERT_TRUE(run_until([&] { return focus_everywhere("b", "b-1"); }, 5s));
  stop("b");
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return focus_everywhere("a", "a-1"); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  EXPECT_TRUE(input("a").has_focus());
}

TEST_F(HopQuicTest, RemoteMotionMovesTheFocusNodesPointerByTheRatioOfPixelsPerMillimetre) {
  // a-1: 1920 px on 600 mm (3.2 px per mm); b-1: 1000 px on 400 mm (2.5 px per mm).
  make({"a", "b"}, [](mesh::Replica& r) {
    screen(r, "a-1", "a", 0, 0, domain::DesktopRect{0, 0, 1920, 1280});
    screen(r, "b-1", "b", 600, 0, domain::DesktopRect{0, 0, 1000, 625}, 400, 250);
  });
  start_all({"a", "b"});
  feed("a", PointerPosition{{610, 100}});
  ASSERT_TRUE(run_until([&] { return focus_everywhere("b", "b-1"); }, 5s));
  domain::Screen b1 = domain::Screen::new_assumed("b", 600, 0);
  b1.width = 400;
  b1.height = 250;
  // The Focus Node's pointer in its display's pixels.
  auto b_pixel = [&] {
    const auto pointers = input("b").inserted_pointers();
    return pointers.empty() ? -1.0 : b1.relative_position(pointers.back().x, 0).x * 1000;
  };
  ASSERT_TRUE(run_until([&] { return b_pixel() >= 0; }, 5s));
  for (const double step : {1.0, 6.0, 20.0, 6.0, 1.0}) {
    const double before = b_pixel();
    feed("a", Motion{domain::Point{1919, 400}, domain::Point{step, 0},
                     domain::DesktopRect{0, 0, 1920, 1280}});
    const double expected = step * 2.5 / 3.2;
    ASSERT_TRUE(run_until([&] { return std::abs(b_pixel() - before - expected) < 1e-6; }, 5s))
        << step << " px moved b's pointer " << b_pixel() - before << " px";
  }
}

TEST_F(HopQuicTest, TouchingDisplaysOfOneRemoteNodeGetANativeHopAndItsNodeTakesOverTheLease) {
  make({"a", "b"}, [](mesh::Replica& r) {
    screen(r, "a-1", "a", 0, 0);
    screen(r, "b-1", "b", 600, 0, domain::DesktopRect{0, 0, 1920, 1080});
    screen(r, "b-2", "b", 1200, 0, domain::DesktopRect{1920, 0, 1920, 1080});
  });
  start_all({"a", "b"});
  feed("a", PointerPosition{{610, 150}});
  ASSERT_TRUE(run_until([&] { return focus_everywhere("b", "b-1"); }, 5s));

  // From b-1 onto b-2: b's own desktop is asked to carry the pointer over its display edge.
  feed("a", PointerPosition{{1210, 150}});
  ASSERT_TRUE(run_until([&] { return !input("b").crossings.empty(); }, 5s));
  const testing::EdgeCrossing crossed = input("b").crossings.front();
  EXPECT_EQ(crossed.screen, "b-2");
  EXPECT_EQ(crossed.dx, 1);
  EXPECT_EQ(crossed.dy, 0);
  ASSERT_TRUE(run_until([&] { return focus_everywhere("b", "b-2"); }, 5s));
  EXPECT_EQ(input("b").current_screen(), "b-2");

  // The Input source is lost: the Focus Node takes the lease over with the next epoch at once,
  // keeping Focus where its pointer is.
  const std::uint64_t epoch = status("b").focus->epoch;
  stop("a");
  ASSERT_TRUE(run_until([&] { return !linked("b", "a"); }, 3s));
  feed("b", Key{30, true, 0});
  ASSERT_TRUE(run_until([&] { return status("b").focus->holder == "b"; }, 5s));
  EXPECT_EQ(status("b").focus->epoch, epoch + 1);
  EXPECT_EQ(status("b").focus->focus_node, "b");
  EXPECT_EQ(status("b").focus->screen, "b-2");
  EXPECT_TRUE(status("b").input_source);
}

TEST_F(HopQuicTest, AMemberAsksTheFocusNodeForThePositionTakesOverAndBringsFocusHome) {
  make({"a", "b", "c"}, [](mesh::Replica& r) {
    screen(r, "a-1", "a", 0, 0);
    screen(r, "b-1", "b", 600, 0);
    screen(r, "c-1", "c", 0, 400);
  });
  start_all({"a", "b", "c"});
  feed("a", PointerPosition{{610, 150}});
  ASSERT_TRUE(run_until([&] { return focus_everywhere("b", "b-1"); }, 5s));
  for (int i = 0; i < 4; ++i) motion("a", 5);
  ASSERT_TRUE(run_until([&] { return pointer_reached("b", 620); }, 5s));
  const std::uint64_t epoch = status("a").focus->epoch;

  // The Input source is lost; local input on c asks b where the pointer is, and c takes over
  // with the next epoch at the reported point, Focus staying on b.
  stop("a");
  ASSERT_TRUE(run_until([&] { return !linked("b", "a") && !linked("c", "a"); }, 3s));
  feed("c", Key{30, true, 0});
  ASSERT_TRUE(run_until(
      [&] {
        const auto on_b = status("b").focus;
        const auto on_c = status("c").focus;
        return on_b && on_c && on_c->holder == "c" && *on_b == *on_c;
      },
      5s));
  const FocusSummary taken = *status("c").focus;
  EXPECT_EQ(taken.epoch, epoch + 1);
  EXPECT_EQ(taken.focus_node, "b");
  EXPECT_EQ(taken.screen, "b-1");
  EXPECT_EQ(taken.x, 620);
  EXPECT_EQ(taken.y, 150);

  // c now drives b; when b is lost too, Focus comes home to c within 3 s.
  motion("c", 5);
  ASSERT_TRUE(run_until([&] { return pointer_reached("b", 625); }, 5s));
  stop("b");
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return focus_everywhere("c", "c-1"); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  EXPECT_TRUE(input("c").has_focus());
}

}  // namespace
}  // namespace quillmere::node
