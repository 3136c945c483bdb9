// Tests of the arrangement editor: drags, resizes, their requests and the released positions.

#include "quillmere/configurator_kit/arrangement_editor.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit_testing/recording_store.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::RecordingStore;

Screen make_screen(const char* id, const char* node, double x, double y, double w, double h,
                   bool resizable = false) {
  Screen s;
  s.id = id;
  s.node_id = node;
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  if (resizable) s.system = SystemDisplay{DesktopRect{0, 0, 1920, 1080}, {}, true};
  return s;
}

// In mm, shown at 1 DIP per mm with the origin at the view's top-left (view 1000 by 800, so the
// minimap box is (872, 8, 992, 78)):
//   a1 (Node a, 16:9 display)  [100, 420] × [100, 280]
//   a2 (Node a)                [500, 700] × [100, 200]
//   b1 (Node b, alone)         [200, 400] × [200, 300], over a1 from (200, 200)
//   c1 (Node c, no display)    [100, 200] × [600, 660]
// Node a's frame in the view is (92, 74, 708, 288).
ConfiguratorTopology topology(std::uint64_t revision = 1) {
  std::vector<ConfiguratorScreen> screens{
      {make_screen("a1", "a", 100, 100, 320, 180, true), true},
      {make_screen("a2", "a", 500, 100, 200, 100), true},
      {make_screen("b1", "b", 200, 200, 200, 100), true},
      {make_screen("c1", "c", 100, 600, 100, 60), true},
  };
  return {revision, SharedList<ConfiguratorScreen>(std::move(screens))};
}

IpcFailure failure(const char* code) { return {code, "it failed"}; }

struct Fixture {
  base::clock::VirtualTime time;
  asio::io_context io;
  RecordingStore store;
  ArrangementEditor editor{store, io.get_executor(), 1s};
  ArrangementCanvasState canvas;
  ArrangementInteraction interaction{editor, canvas};
  int editor_changes = 0;

  Fixture() {
    store.topology_value = topology();
    canvas.width = 1000;
    canvas.height = 800;
    canvas.fitted = true;
    canvas.viewport = {1, 0, 0, 1};
    editor.on_changed([this] { ++editor_changes; });
  }

  void run(asio::awaitable<void> op) {
    base::async::spawn(io, "test", std::move(op));
    base::clock::run_ready(io);
  }
  void up(double, double) { run(interaction.up_async()); }
  void release() { run(editor.end_async()); }

  double x_of(const char* id) {
    auto layout = editor.layout();
    return layout->screen(id)->screen.x;
  }
};

// ---- gesture scripts in view DIPs

enum class Op { Down, Move, Up, Wheel, Cancel };
struct Step {
  Op op;
  double x = 0;
  double y = 0;
  double delta = 0;
};
Step down(double x, double y) { return {Op::Down, x, y}; }
Step move(double x, double y) { return {Op::Move, x, y}; }
Step up(double x, double y) { return {Op::Up, x, y}; }
std::vector<Step> click(double x, double y) { return {down(x, y), up(x, y)}; }

struct ScriptCase {
  const char* name;
  std::vector<std::vector<Step>> steps;  // concatenated
  Text selected_screen;
  Text selected_node;
  std::vector<RecordedRequest> sent;
  std::optional<std::string> top = {};  // the top of the Screens' stacking order
  std::optional<double> offset_x = {};
};

TEST(ArrangementInteraction, GestureScripts) {
  using ipc::ScreenMove;
  using ipc::request::MoveNode;
  const ScriptCase cases[] = {
      {"click selects and raises, sends nothing", {click(120, 120)}, "a1", {}, {}, "a1"},
      {"press on an overlap takes the top Screen", {click(300, 250)}, "b1", {}, {}, "b1"},
      {"second click lowers and selects the Screen beneath",
       {click(300, 250), click(300, 250)},
       "a1",
       {},
       {},
       "c1"},
      {"third click cycles back",
       {click(300, 250), click(300, 250), click(300, 250)},
       "b1",
       {},
       {},
       "c1"},
      {"second click with nothing beneath changes nothing",
       {click(600, 150), click(600, 150)},
       "a2",
       {},
       {},
       "a2"},
      {"2.9 DIPs is still a click",
       {click(300, 250), {down(300, 250), move(302.9, 250), up(302.9, 250)}},
       "a1",
       {},
       {},
       "c1"},
      // b1 moved 3 right puts its left edge 3 from c1's right edge: the snap cancels the move.
      {"3 DIPs drags; a snap that cancels sends nothing",
       {click(300, 250), {down(300, 250), move(303, 250), up(303, 250)}},
       "b1",
       {},
       {},
       "b1"},
      {"a Screen alone on its Device drags the Device",
       {{down(300, 250), move(310, 250), up(310, 250)}},
       "b1",
       {},
       {MoveNode{"b", {10, 0}}}},
      {"a Screen among others drags alone",
       {{down(600, 150), move(600, 170), up(600, 170)}},
       "a2",
       {},
       {ScreenMove{"a2", {500, 120}}}},
      {"a frame drag moves the Device",
       {{down(450, 150), move(460, 150), up(460, 150)}},
       {},
       "a",
       {MoveNode{"a", {10, 0}}},
       "a2"},
      {"click on empty canvas clears the selection",
       {click(120, 120), click(800, 700)},
       {},
       {},
       {},
       {},
       0},
      {"2.9 DIPs of panning is a click",
       {click(120, 120), {down(800, 700), move(802.9, 700), up(802.9, 700)}},
       {},
       {},
       {},
       {},
       2.9},
      {"3 DIPs of panning keeps the selection",
       {click(120, 120), {down(800, 700), move(803, 700), up(803, 700)}},
       "a1",
       {},
       {},
       {},
       3},
      {"the minimap is a dead zone",
       {click(120, 120), {down(900, 50), move(700, 300), up(700, 300)}},
       "a1",
       {},
       {},
       {},
       0},
      // (429, 287), 9 DIPs right of and 7 below a1's bottom-right corner, lies in Node a's frame.
      {"a corner within 9 DIPs wins over the frame",
       {click(120, 120), {down(429, 287), up(429, 287)}},
       "a1",
       {},
       {},
       "a1"},
      {"9.5 DIPs from the corner hits the frame",
       {click(120, 120), click(429.5, 280)},
       {},
       "a",
       {},
       "a1"},  // the Device's Screens keep their order among themselves
      {"an unchanged resize sends nothing",
       {click(120, 120), {down(420, 280), move(420, 280), up(420, 280)}},
       "a1",
       {},
       {}},
      {"a resize that only presses sends nothing",
       {click(120, 120), click(418, 278)},
       "a1",
       {},
       {}},
      // c1 has no display to take proportions from: its corner is empty canvas.
      {"a Screen that cannot resize offers no corner",
       {click(120, 610), click(200, 660)},
       {},
       {},
       {}},
      {"cancel drops a drag",
       {{down(600, 150), move(600, 170), {Op::Cancel}, up(600, 170)}},
       "a2",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& part : c.steps) {
      for (const auto& s : part) {
        switch (s.op) {
          case Op::Down:
            f.interaction.down(s.x, s.y);
            break;
          case Op::Move:
            f.interaction.move(s.x, s.y);
            break;
          case Op::Up:
            f.up(s.x, s.y);
            break;
          case Op::Wheel:
            f.interaction.wheel(s.delta, s.x, s.y);
            break;
          case Op::Cancel:
            f.interaction.cancel();
            break;
        }
      }
    }
    ArrangementSelection none;
    auto sel = f.canvas.selection.value_or(none);
    EXPECT_EQ(sel.screen_id, c.selected_screen);
    EXPECT_EQ(sel.node_id, c.selected_node);
    EXPECT_EQ(f.store.sent, c.sent);
    if (c.top) {
      auto ids = f.canvas.order.screen_ids(*f.editor.layout());
      EXPECT_EQ(ids.back(), *c.top);
    }
    if (c.offset_x) {
      EXPECT_NEAR(f.canvas.viewport.offset_x, *c.offset_x, 1e-9);
    }
    EXPECT_FALSE(f.interaction.gesture().has_value());
  }
}

TEST(ArrangementInteraction, ResizeSendsTheRectangleAndKeepsTheOppositeCorner) {
  Fixture f;
  f.interaction.down(120, 120);
  f.up(120, 120);
  f.interaction.down(420, 280);  // a1's bottom-right corner
  ASSERT_TRUE(f.interaction.gesture().has_value());
  EXPECT_FALSE(f.interaction.resizing_corner().has_value());
  f.interaction.move(580, 370);  // 16:9, 480 by 270 from the top-left
  EXPECT_EQ(f.interaction.resizing_corner(), ResizeCorner::BottomRight);
  EXPECT_EQ(f.editor.resizing_screen(), "a1");
  f.up(580, 370);
  ASSERT_EQ(f.store.sent.size(), 1u);
  auto* r = std::get_if<ipc::ScreenResize>(&f.store.sent[0]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->screen, "a1");
  EXPECT_NEAR(r->origin.x, 100, 1e-9);
  EXPECT_NEAR(r->origin.y, 100, 1e-9);
  EXPECT_NEAR(r->size.width, 480, 1e-9);
  EXPECT_NEAR(r->size.height, 270, 1e-9);
}

TEST(ArrangementInteraction, CornerAtPicksTheNearerCornerAndTheEarlierOnATie) {
  Fixture f;
  // A resizable Screen 10 by 10 DIPs: two corners lie within 9 DIPs of its middle row.
  std::vector<ConfiguratorScreen> screens{{make_screen("s", "n", 100, 100, 10, 10, true), true}};
  f.store.topology_value = ConfiguratorTopology{1, SharedList<ConfiguratorScreen>(screens)};
  f.canvas.selection = ArrangementSelection{"s", {}};
  auto layout = *f.editor.layout();
  EXPECT_EQ(f.interaction.corner_at(layout, 108, 102)->second, ResizeCorner::TopRight);
  EXPECT_EQ(f.interaction.corner_at(layout, 105, 105)->second, ResizeCorner::TopLeft);
  EXPECT_EQ(f.interaction.corner_at(layout, 102, 106)->second, ResizeCorner::BottomLeft);
  EXPECT_FALSE(f.interaction.corner_at(layout, 130, 130).has_value());
}

TEST(ArrangementInteraction, WheelZoomsAboutThePointerAndDragsKeepThePressScale) {
  Fixture f;
  f.interaction.wheel(0, 500, 400);
  EXPECT_EQ(f.canvas.viewport.scale, 1);
  f.interaction.wheel(120, 500, 400);
  EXPECT_NEAR(f.canvas.viewport.scale, std::exp(0.1), 1e-12);
  f.interaction.wheel(-120, 500, 400);
  EXPECT_NEAR(f.canvas.viewport.scale, 1, 1e-12);
  EXPECT_NEAR(f.canvas.viewport.offset_x, 0, 1e-9);

  Fixture g;
  g.interaction.down(600, 150);  // a2 at scale 1
  g.interaction.move(600, 170);
  g.interaction.wheel(1200, 600, 170);
  g.interaction.move(600, 190);  // 40 DIPs at the press scale: 40 mm
  g.up(600, 190);
  ASSERT_EQ(g.store.sent.size(), 1u);
  EXPECT_EQ(g.store.sent[0], RecordedRequest(ipc::ScreenMove{"a2", {500, 140}}));
}

// ---- editor

TEST(ArrangementEditor, ReleasedDragStaysUntilTheSettleDelay) {
  Fixture f;
  f.editor.begin({{}, "a2"});
  f.editor.move(10, 0, 1, std::nullopt);
  f.release();
  EXPECT_EQ(f.store.sent, (std::vector<RecordedRequest>{ipc::ScreenMove{"a2", {510, 100}}}));
  EXPECT_EQ(f.x_of("a2"), 510);
  base::clock::advance(f.io, 999ms);
  EXPECT_EQ(f.x_of("a2"), 510);
  base::clock::advance(f.io, 1ms);
  EXPECT_EQ(f.x_of("a2"), 500);
  EXPECT_FALSE(f.editor.released().has_value());
}

TEST(ArrangementEditor, ANewRevisionReplacesTheReleasedDragAtOnce) {
  Fixture f;
  f.store.answers.push_back({std::nullopt, 500ms});
  f.editor.begin({{}, "a2"});
  f.editor.move(10, 0, 1, std::nullopt);
  f.release();
  EXPECT_EQ(f.x_of("a2"), 510);
  f.store.topology_value = topology(2);  // the service's report, not yet moved
  EXPECT_EQ(f.x_of("a2"), 500);
}

TEST(ArrangementEditor, AFailedRequestReturnsTheScreenAndANewDragClearsTheFailure) {
  Fixture f;
  f.store.answers.push_back({failure("not_connected"), 0ms});
  f.editor.begin({"b", {}});
  f.editor.move(10, 0, 1, std::nullopt);
  f.release();
  EXPECT_EQ(f.store.sent, (std::vector<RecordedRequest>{ipc::request::MoveNode{"b", {10, 0}}}));
  EXPECT_EQ(f.x_of("b1"), 200);
  ASSERT_TRUE(f.editor.failure().has_value());
  EXPECT_EQ(f.editor.failure()->code, "not_connected");
  EXPECT_EQ(f.editor.failed_action(), FailedAction::Arrange);
  f.editor.begin({"b", {}});
  EXPECT_FALSE(f.editor.failure().has_value());
}

TEST(ArrangementEditor, LateCompletionsLeaveANewerReleaseAlone) {
  // The first drag fails late; the second is released before that failure arrives.
  {
    Fixture f;
    f.store.answers.push_back({failure("timeout"), 300ms});
    f.store.answers.push_back({std::nullopt, 2s});
    f.editor.begin({{}, "a2"});
    f.editor.move(10, 0, 1, std::nullopt);
    f.release();
    base::clock::advance(f.io, 100ms);
    f.editor.begin({{}, "a2"});
    f.editor.move(20, 0, 1, std::nullopt);
    f.release();
    base::clock::advance(f.io, 250ms);  // the first request's failure comes back
    EXPECT_TRUE(f.editor.failure().has_value());
    EXPECT_EQ(f.x_of("a2"), 520);
  }
  // The first drag's settle comes while the second one's release is still shown.
  {
    Fixture f;
    f.editor.begin({{}, "a2"});
    f.editor.move(10, 0, 1, std::nullopt);
    f.release();
    base::clock::advance(f.io, 500ms);
    f.editor.begin({{}, "a2"});
    f.editor.move(20, 0, 1, std::nullopt);
    f.release();
    base::clock::advance(f.io, 600ms);  // the first settle is past
    EXPECT_EQ(f.x_of("a2"), 520);
    base::clock::advance(f.io, 400ms);  // the second's too
    EXPECT_EQ(f.x_of("a2"), 500);
  }
}

TEST(ArrangementEditor, AnArrangeFailureIsNeverShownAsAnotherAction) {
  Fixture f;
  f.store.answers.push_back({failure("timeout"), 300ms});
  f.store.answers.push_back({std::nullopt, 0ms});
  f.editor.begin({{}, "a2"});
  f.editor.move(10, 0, 1, std::nullopt);
  f.release();
  f.run(f.editor.forget_async("c1"));
  EXPECT_EQ(f.editor.failed_action(), FailedAction::Forget);
  EXPECT_FALSE(f.editor.failure().has_value());
  base::clock::advance(f.io, 300ms);
  ASSERT_TRUE(f.editor.failure().has_value());
  EXPECT_EQ(f.editor.failed_action(), FailedAction::Arrange);
}

TEST(ArrangementEditor, ForgetAndResetSize) {
  Fixture f;
  f.store.answers.push_back({std::nullopt, 0ms});
  f.store.answers.push_back({failure("refused"), 0ms});
  f.run(f.editor.forget_async("c1"));
  EXPECT_FALSE(f.editor.failure().has_value());
  EXPECT_EQ(f.editor.failed_action(), FailedAction::Forget);
  f.run(f.editor.reset_size_async("a1"));
  EXPECT_TRUE(f.editor.failure().has_value());
  EXPECT_EQ(f.editor.failed_action(), FailedAction::ResetSize);
  EXPECT_EQ(f.store.sent, (std::vector<RecordedRequest>{ipc::request::ForgetScreen{"c1"},
                                                        ipc::request::ResetScreenSize{"a1"}}));
  // The same failure again is a new failure: the page shows its error line anew.
  const auto serial = f.editor.failure_serial();
  f.store.answers.push_back({failure("refused"), 0ms});
  f.run(f.editor.reset_size_async("a1"));
  EXPECT_EQ(f.editor.failure()->code, "refused");
  EXPECT_NE(f.editor.failure_serial(), serial);
}

TEST(ArrangementEditor, CancelBeginResizeAndScaleZero) {
  Fixture f;
  // A release in flight survives a cancelled drag.
  f.store.answers.push_back({std::nullopt, 500ms});
  f.editor.begin({{}, "a2"});
  f.editor.move(10, 0, 1, std::nullopt);
  f.release();
  f.editor.cancel();
  EXPECT_TRUE(f.editor.released().has_value());
  f.editor.begin({"b", {}});
  f.editor.move(50, 0, 1, std::nullopt);
  int before = f.editor_changes;
  f.editor.cancel();
  EXPECT_EQ(f.editor_changes, before + 1);
  EXPECT_FALSE(f.editor.subject().has_value());
  EXPECT_EQ(f.x_of("b1"), 200);
  EXPECT_EQ(f.store.sent.size(), 1u);

  EXPECT_FALSE(f.editor.begin_resize("c1", ResizeCorner::BottomRight));
  EXPECT_FALSE(f.editor.begin_resize("missing", ResizeCorner::BottomRight));
  EXPECT_FALSE(f.editor.subject().has_value());
  EXPECT_EQ(f.editor_changes, before + 1);

  // Scale 0: 197 mm would snap onto c1's right edge within 5 DIPs at scale 1, and far away the
  // clamp would pull the group back; at scale 0 neither applies.
  f.editor.begin({"b", {}});
  f.editor.move(3, 0, 0, Bounds{0, 0, 1000, 800});
  EXPECT_EQ(f.x_of("b1"), 203);
  f.editor.move(-5000, 0, 0, Bounds{0, 0, 1000, 800});
  EXPECT_EQ(f.x_of("b1"), -4800);
  f.editor.move(-5000, 0, 1, Bounds{0, 0, 1000, 800});
  EXPECT_EQ(f.x_of("b1"), 24 - 200);  // 24 DIPs of the group stay in view
}

TEST(ArrangementCommands, OneRequestOrNone) {
  auto t = topology();
  ArrangementResize same{
      ResizeCorner::BottomRight, {100, 100, 420, 280}, 16.0 / 9, {100, 100, 420, 280}};
  ArrangementResize grown = same;
  grown.rect.right = 500;
  EXPECT_FALSE(ArrangementCommands::saves(t, {{{}, "a1"}, 0, 0, same}));
  EXPECT_FALSE(ArrangementCommands::saves(t, {{{}, "gone"}, 0, 0, grown}));
  EXPECT_FALSE(ArrangementCommands::saves(t, {{"a", {}}, 0, 0, grown}));
  EXPECT_EQ(ArrangementCommands::request_for(t, {{{}, "a1"}, 0, 0, grown}),
            ArrangementRequest(ipc::ScreenResize{"a1", {100, 100}, {400, 180}}));
  EXPECT_FALSE(ArrangementCommands::saves(t, {{{}, "a1"}, 0, 0, std::nullopt}));
  EXPECT_FALSE(ArrangementCommands::saves(t, {{"gone", {}}, 1, 0, std::nullopt}));
  EXPECT_FALSE(ArrangementCommands::saves(t, {{{}, "gone"}, 1, 0, std::nullopt}));
  EXPECT_EQ(ArrangementCommands::request_for(t, {{"a", {}}, 0, -2, std::nullopt}),
            ArrangementRequest(ipc::request::MoveNode{"a", {0, -2}}));
  // A snap that cancels the move leaves a residue of rounding: nothing is sent.
  EXPECT_FALSE(ArrangementCommands::request_for(t, {{"a", {}}, 1.4e-14, -7e-15, std::nullopt}));
  EXPECT_FALSE(ArrangementCommands::request_for(t, {{{}, "a1"}, -9e-10, 0, std::nullopt}));
  EXPECT_EQ(ArrangementCommands::request_for(t, {{"a", {}}, 2e-9, 0, std::nullopt}),
            ArrangementRequest(ipc::request::MoveNode{"a", {2e-9, 0}}));
}

}  // namespace
}  // namespace quillmere::configurator_kit
