// Arrangement edits: the four canvas edits on an in-memory replica (what they change, the texts
// of their refusals, and that a refusal or an edit without a change writes nothing). The requests
// over a service state are in arrangement_requests_test.cpp.

#include "quillmere/service/arrangement_edits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arrangement_canvas.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/ipc/codec.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service {
namespace {

using namespace std::chrono_literals;
using mesh::testing::local;
using mesh::testing::memory_identity;
using mesh::testing::MemoryMesh;
using mesh::testing::Peer;
namespace edit = arrangement_edit;
using testing::Canvas;
using testing::inf;
using testing::nan;
using testing::screen;
using testing::with_display;

class Edits : public ::testing::Test {
 protected:
  Edits() : canvas(std::make_shared<mesh::Replica>("desk", std::nullopt, 1, mesh::RegisterMap{})) {}

  // Runs the edit and checks that a refusal or "no change" left the replica as it was.
  edit::EditResult checked(const std::function<edit::EditResult(mesh::Replica&)>& run) {
    const std::uint64_t before = canvas.counter();
    const mesh::ReplicaView view = *canvas.replica().view();
    auto changes = canvas.replica().subscribe_changes();
    auto result = run(canvas.replica());
    if (!result || !*result) {
      EXPECT_EQ(canvas.counter(), before) << "a version was used";
      EXPECT_EQ(*canvas.replica().view(), view);
      EXPECT_FALSE(changes.try_recv()) << "a change was sent";
    } else {
      EXPECT_EQ(canvas.counter(), before + 1) << "one version for the whole edit";
    }
    return result;
  }
  // Screen ids on the canvas, each once.
  std::size_t replica_screens() {
    const auto view = canvas.replica().view();
    return configurator_topology(0, view->topology.screens, view->saved_screens).screens.size();
  }

  Canvas canvas;
};

TEST_F(Edits, SetTopologyTakesOnlyPositionsOfActiveScreens) {
  canvas.put(screen("desk-1", "desk", 0), true, true);
  canvas.put(screen("desk-2", "desk", 600), true, false);
  canvas.put(screen("desk-old", "desk", 2000, 50), false, true);
  canvas.put(screen("far-1", "far", 1200), true, false);

  // The same positions (an epsilon off counts as the same): nothing is written.
  domain::Topology same{99, {screen("desk-1", "desk", 2e-16), screen("desk-2", "desk", 600)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, same, "desk"); }), false);

  // desk-1 moves by (10, 20); its incoming size, a Screen of an unknown id and a Screen under
  // another Node id are not taken, and a non-finite position is skipped.
  domain::Screen moved = screen("desk-1", "desk", 10, 20);
  moved.width = 1;
  moved.height = 1;
  domain::Topology incoming{
      0,
      {moved, screen("new", "desk", 5), screen("desk-2", "far", 77), screen("far-1", "far", nan)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, incoming, "desk"); }), true);
  EXPECT_EQ(canvas.active("desk-1").x, 10);
  EXPECT_EQ(canvas.active("desk-1").y, 20);
  EXPECT_EQ(canvas.active("desk-1").width, 600);
  EXPECT_EQ(canvas.active("desk-2").x, 600);
  EXPECT_EQ(canvas.active("far-1").x, 1200);
  EXPECT_EQ(replica_screens(), 4u);
  // The remembered twin takes the same place; a remembered-only Screen of the Node moves by the
  // offset of the Node's first moved Screen.
  EXPECT_EQ(canvas.saved("desk-1").x, 10);
  EXPECT_EQ(canvas.saved("desk-1").y, 20);
  EXPECT_EQ(canvas.saved("desk-old").x, 2010);
  EXPECT_EQ(canvas.saved("desk-old").y, 70);

  // A position so far out that the Screen's width rounds away is refused, naming the Screen.
  domain::Topology far_out{0, {screen("desk-1", "desk", 1e308, 1e308)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, far_out, "desk"); }),
            std::unexpected(std::string("Invalid bounds for Screen desk-1")));
  EXPECT_EQ(canvas.active("desk-1").x, 10);
}

TEST_F(Edits, SetTopologyTakesOverTheScreenOfTheOneMissingNode) {
  canvas.put(screen("old-1", "old", 0), true, false);
  canvas.put(screen("far-1", "far", 600), true, false);
  domain::Topology incoming{0, {screen("desk-screen", "desk", 40, 5), screen("far-1", "far", 600)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, incoming, "desk"); }), true);
  const domain::Screen& taken = canvas.active("desk-screen");
  EXPECT_EQ(taken.node_id, "desk");
  EXPECT_EQ(taken.x, 40);
  EXPECT_EQ(taken.y, 5);
  EXPECT_EQ(replica_screens(), 2u);
}

// The Topology every subscriber is sent must fit in one pipe frame: a Screen id that would make
// it too large (it arrives in a request that does fit) is refused before anything is written.
TEST_F(Edits, SetTopologyRefusesATopologyTooLargeForThePipe) {
  canvas.put(screen("old-1", "old", 0), true, false);
  for (int i = 0; i < 20; ++i)
    canvas.put(with_display(screen("kept-" + std::to_string(i), "old", 0), 1920, 1080), false,
               true);
  const std::string long_id(ipc::codec::max_frame_len - 2000, 'i');
  domain::Topology incoming{0, {screen(long_id, "desk", 0)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, incoming, "desk"); }),
            std::unexpected(std::string("The Topology would be too large for the pipe")));

  // An id that leaves room is taken.
  domain::Topology fitting{0, {screen(std::string(1000, 'i'), "desk", 0)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, fitting, "desk"); }), true);
}

TEST_F(Edits, MoveNode) {
  canvas.put(screen("desk-1", "desk", 0), true, true);
  canvas.put(screen("desk-old", "desk", 1000), false, true);
  canvas.put(screen("far-1", "far", 600), true, false);
  canvas.put(screen("gone-1", "gone", 0), false, true);

  struct Case {
    std::string node;
    domain::Point delta;
    edit::EditResult expected;
  };
  const std::unexpected<std::string> not_on_canvas("The Node is no longer on the Layout canvas");
  const std::unexpected<std::string> invalid("Invalid Node placement");
  const Case cases[] = {
      {"desk", {0, 0}, false},
      {"desk", {nan, 0}, invalid},
      {"desk", {0, inf}, invalid},
      {"desk", {-inf, 0}, invalid},
      {"gone", {5, 5}, not_on_canvas},  // only remembered
      {"nobody", {5, 5}, not_on_canvas},
      {"desk", {-5, 7}, true},
      // Finite everywhere, but 1e308 + 600 is 1e308: the Screens would have no extent.
      {"desk", {1e308, 1e308}, invalid},
      {"desk", {0, 1e308}, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + " by " + std::to_string(c.delta.x) + "," + std::to_string(c.delta.y));
    EXPECT_EQ(checked([&](auto& r) { return edit::move_node(r, c.node, c.delta); }), c.expected);
  }
  EXPECT_EQ(canvas.active("desk-1").x, -5);
  EXPECT_EQ(canvas.active("desk-1").y, 7);
  EXPECT_EQ(canvas.saved("desk-1").x, -5);
  EXPECT_EQ(canvas.saved("desk-old").x, 995);
  EXPECT_EQ(canvas.saved("desk-old").y, 7);
  EXPECT_EQ(canvas.active("far-1").x, 600);
}

TEST_F(Edits, ResizeScreenByDiagonalToTheOrigin) {
  canvas.put(with_display(screen("wide", "desk", 0), 1920, 1080), true, true);
  canvas.put(screen("bare", "desk", 2000), true, false);
  canvas.put(with_display(screen("flat", "desk", 4000), 1920, 0), true, false);

  struct Case {
    std::string id;
    domain::SizeMm size;
    edit::EditResult expected;
    double width = 0, height = 0;  // the size it gets, on success
  };
  const Case cases[] = {
      {"wide", {4000, 3000}, true, 3320.70, 1867.90},  // clamped to 150 inches
      {"wide", {100, 50}, true, 110.69, 62.26},        // raised to 5 inches
      {"wide", {0, 0}, std::unexpected(std::string("Invalid Screen size"))},
      {"wide", {nan, 10}, std::unexpected(std::string("Invalid Screen size"))},
      {"flat", {400, 300}, std::unexpected(std::string("Invalid Screen size"))},
      {"bare",
       {400, 300},
       std::unexpected(std::string("The Screen has no display to take its proportions from"))},
      {"none", {400, 300}, std::unexpected(std::string("The Screen is no longer in the Topology"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " to " + std::to_string(c.size.width));
    EXPECT_EQ(checked([&](auto& r) { return edit::resize_screen(r, c.id, 30, 40, c.size); }),
              c.expected);
    if (!c.expected) continue;
    for (const domain::Screen* s : {&canvas.active(c.id), &canvas.saved(c.id)}) {
      EXPECT_NEAR(s->width, c.width, 0.005);
      EXPECT_NEAR(s->height, c.height, 0.005);
      EXPECT_EQ(s->x, 30);
      EXPECT_EQ(s->y, 40);
      EXPECT_EQ(s->size_source, domain::SizeSource::Manual);
      EXPECT_TRUE(s->manual_size);
    }
  }
}

TEST_F(Edits, ResetScreenSize) {
  domain::Screen manual = with_display(screen("assumed", "desk", 0), 1920, 1080);
  manual.manual_size = domain::SizeMm{700, 400};
  manual.size_source = domain::SizeSource::Manual;
  canvas.put(manual, true, true);
  domain::Screen reported = manual;
  reported.id = "reported";
  reported.reported_size = domain::SizeMm{527, 296};
  canvas.put(reported, false, true);
  domain::Screen bare = screen("bare", "desk", 0);
  bare.manual_size = domain::SizeMm{600, 400};
  bare.size_source = domain::SizeSource::Manual;
  canvas.put(bare, true, false);

  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "assumed"); }), true);
  for (const domain::Screen* s : {&canvas.active("assumed"), &canvas.saved("assumed")}) {
    EXPECT_DOUBLE_EQ(s->width, 508);
    EXPECT_DOUBLE_EQ(s->height, 285.75);
    EXPECT_EQ(s->size_source, domain::SizeSource::Assumed);
    EXPECT_FALSE(s->manual_size);
  }
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "reported"); }), true);
  EXPECT_EQ(canvas.saved("reported").width, 527);
  EXPECT_EQ(canvas.saved("reported").size_source, domain::SizeSource::Reported);
  // Without a display the size stays; the manual size goes.
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "bare"); }), true);
  EXPECT_EQ(canvas.active("bare").width, 600);
  EXPECT_EQ(canvas.active("bare").size_source, domain::SizeSource::Assumed);
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "bare"); }), false);
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "none"); }),
            std::unexpected(std::string("The Screen is no longer in the Topology")));
}

// One broken Screen anywhere blocks every edit, naming it, until it is corrected.
TEST_F(Edits, ABrokenScreenBlocksEveryEdit) {
  canvas.put(with_display(screen("desk-1", "desk", 0), 1920, 1080), true, false);
  domain::Screen broken = screen("broken", "far", 900);
  broken.width = 0;
  canvas.put(broken, false, true);
  const std::unexpected<std::string> named("Invalid bounds for Screen broken");
  domain::Topology moved{0, {screen("desk-1", "desk", 10)}};
  EXPECT_EQ(checked([&](auto& r) { return edit::set_topology(r, moved, "desk"); }), named);
  EXPECT_EQ(checked([](auto& r) { return edit::move_node(r, "desk", {1, 0}); }), named);
  EXPECT_EQ(checked([](auto& r) {
              return edit::resize_screen(r, "desk-1", 0, 0, {400, 300});
            }),
            named);
  EXPECT_EQ(checked([](auto& r) { return edit::reset_screen_size(r, "desk-1"); }), named);

  broken.width = 600;
  canvas.put(broken, false, true);
  EXPECT_EQ(checked([](auto& r) { return edit::move_node(r, "desk", {1, 0}); }), true);
}

}  // namespace
}  // namespace quillmere::service
