#include "quillmere/renderer/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "quillmere/renderer/layer_fixtures.hpp"
#include "quillmere/renderer/recording_device.hpp"

namespace quillmere::renderer {
namespace {

using namespace std::chrono_literals;
using protocol::portal_messages::PortalLayer;
using testing::base_layer;
using testing::display_screen;
using ::testing::ElementsAre;
using testing::RecordingDevice;
using Monitor = SimulatedWindowSystem::Monitor;

CrossingStrip strip(domain::Edge edge, domain::DesktopRect display, double start, double end) {
  return CrossingStrip{display, edge, start, end};
}

TEST(Strips, Rectangles) {
  const domain::DesktopRect right_display{1920, 0, 1920, 1080};
  const domain::DesktopRect main_display{0, 0, 1920, 1080};
  const double nan = std::nan("");
  struct Case {
    const char* name;
    CrossingStrip strip;
    double scale;
    std::optional<ScreenRect> rect;
  } cases[] = {
      {"right side", strip(domain::Edge::Right, right_display, 200, 600), 1,
       ScreenRect{3834, 200, 3840, 600}},
      {"right side at 150 %", strip(domain::Edge::Right, right_display, 200, 600), 1.5,
       ScreenRect{3831, 200, 3840, 600}},
      {"top clipped to the display", strip(domain::Edge::Top, main_display, -100, 300), 1,
       ScreenRect{0, 0, 300, 6}},
      {"bottom", strip(domain::Edge::Bottom, main_display, -100, 300), 1,
       ScreenRect{0, 1074, 300, 1080}},
      {"left beyond the display", strip(domain::Edge::Left, main_display, 2000, 2500), 1,
       std::nullopt},
      {"thickness capped by a narrow display", strip(domain::Edge::Left, {0, 0, 4, 1080}, 0, 100),
       2, ScreenRect{0, 0, 4, 100}},
      {"halves round away from zero", strip(domain::Edge::Left, {0.5, 0, 100, 100}, 10.5, 20.4), 1,
       ScreenRect{1, 11, 7, 20}},
      {"not a number", strip(domain::Edge::Left, main_display, nan, 20), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strips::strip_rect(c.strip, c.scale), c.rect) << c.name;
  }
}

TEST(Strips, WindowsOnlyMoveWhenTheirRectangleChanges) {
  SimulatedWindowSystem ws({{{0, 0, 1920, 1080}, 144}});
  strips::StripPool pool;
  std::vector<CrossingStrip> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(strip(domain::Edge::Left, {0, 0, 1920, 1080}, i * 100, i * 100 + 50));
  }
  ASSERT_TRUE(strips::update(ws, pool, five));
  ASSERT_EQ(pool.windows.size(), 5U);
  const auto w = ws.window(pool.windows[0]);
  EXPECT_EQ(w->rect, (ScreenRect{0, 0, 9, 50}));  // 144 DPI: 9 px thick
  EXPECT_EQ(w->alpha, strips::strip_alpha);
  EXPECT_EQ(w->title, "Quillmere crossing preview");

  const auto placed = ws.placements();
  ASSERT_TRUE(strips::update(ws, pool, five));
  EXPECT_EQ(ws.placements(), placed);

  ASSERT_TRUE(strips::update(ws, pool, {five[0], five[1]}));
  EXPECT_EQ(pool.windows.size(), 5U);  // kept for later
  EXPECT_EQ(ws.z_order().size(), 2U);
  EXPECT_EQ(ws.placements(), placed);

  ASSERT_TRUE(strips::update(ws, pool, {}));
  EXPECT_TRUE(ws.z_order().empty());
}

TEST(Slots, Assign) {
  const std::optional<std::uint64_t> none;
  struct Case {
    const char* name;
    SlotIds slots;
    std::vector<std::uint64_t> ids;
    std::vector<std::pair<std::uint64_t, std::size_t>> pairs;
    SlotIds after;
  } cases[] = {
      {"first attempt takes slot 0", {none, none}, {4}, {{4, 0}}, {4, none}},
      {"a second takes slot 1", {4, none}, {4, 5}, {{4, 0}, {5, 1}}, {4, 5}},
      {"the two newest of three", {none, none}, {3, 9, 7, 9}, {{7, 0}, {9, 1}}, {7, 9}},
      {"6 keeps slot 1, 7 takes slot 0", {5, 6}, {6, 7}, {{6, 1}, {7, 0}}, {7, 6}},
      {"the older ended attempt is replaced", {3, 2}, {9}, {{9, 1}}, {3, 9}},
      {"slot 1 free after slot 0", {3, none}, {8}, {{8, 1}}, {3, 8}},
      {"slot 0 free", {none, 3}, {8}, {{8, 0}}, {8, 3}},
      {"two new attempts over two old", {1, 2}, {5, 6}, {{5, 0}, {6, 1}}, {5, 6}},
      {"nothing", {1, 2}, {}, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    const auto a = slots::assign(c.slots, c.ids);
    EXPECT_EQ(a.pairs, c.pairs) << c.name;
    EXPECT_EQ(a.slots, c.after) << c.name;
  }
}

PortalProgram program(std::string key, std::uint64_t revision, std::string code = "ok",
                      std::vector<std::string> units = {"%"}) {
  return PortalProgram{std::move(key), revision, {{code.begin(), code.end()}}, std::move(units)};
}

PortalLayer layer_on(domain::Screen screen, std::uint64_t attempt, std::string key = "spiral") {
  PortalLayer l = base_layer();
  l.screen = std::move(screen);
  l.attempt = attempt;
  l.portal = std::move(key);
  l.style = {50};
  l.colors = {{255, 128, 0}};
  return l;
}

struct EngineFixture : ::testing::Test {
  RecordingDevice device;
  SimulatedWindowSystem ws{{{{0, 0, 1920, 1080}, 96}, {{1920, 0, 3840, 1080}, 144}}};
  Clock::time_point t0 = Clock::now();
  std::vector<PortalFailure> reported;
  std::unique_ptr<Engine> engine;

  void start(bool overlay = false) {
    EngineOptions options;
    if (overlay) options.program_failed = [this](PortalFailure f) { reported.push_back(f); };
    auto e = Engine::start(device, ws, std::move(options), t0);
    ASSERT_TRUE(e);
    engine = std::move(*e);
  }
  void SetUp() override { start(); }

  std::vector<WindowId> visible_portals() {
    std::vector<WindowId> out;
    for (WindowId id : ws.z_order()) {
      if (ws.window(id)->kind == WindowKind::IncomingPortal) out.push_back(id);
    }
    return out;
  }
};

TEST_F(EngineFixture, StartMakesTwoHiddenWindowsPerMonitor) {
  EXPECT_EQ(engine->displays().size(), 2U);
  EXPECT_EQ(ws.windows(WindowKind::IncomingPortal).size(), 4U);
  EXPECT_TRUE(ws.z_order().empty());
  EXPECT_FALSE(engine->deadline());
}

TEST_F(EngineFixture, ADrawOfOneLayerInExactCalls) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  device.calls.clear();
  ASSERT_TRUE(engine->draw({layer_on(display_screen(0, 0, 1920, 1080), 1)}, t0));
  EXPECT_THAT(device.calls, ElementsAre("resize 310x320", "begin 310x320", "hop", "style 2",
                                        "scissor 0 100 50 120", "draw 1", "present"));
  const auto& record = engine->displays()[0];
  const auto w = ws.window(record.windows[0].window);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->rect, (ScreenRect{0, 380, 310, 700}));
  EXPECT_EQ(engine->deadline(), t0 + 1s);

  // The same rectangle again: drawn, raised, not moved or resized.
  const auto moves = ws.moves();
  device.calls.clear();
  ASSERT_TRUE(engine->draw({layer_on(display_screen(0, 0, 1920, 1080), 1)}, t0 + 16ms));
  EXPECT_EQ(ws.moves(), moves);
  EXPECT_EQ(device.calls.front(), "begin 310x320");
}

TEST_F(EngineFixture, LayersFindTheirSlotsAndDisplays) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  ASSERT_TRUE(engine->program(program("other", 1, "ok", {})));
  const domain::Screen main = display_screen(0, 0, 1920, 1080);
  domain::Screen no_display = main;
  no_display.system.reset();
  PortalLayer thin = layer_on(display_screen(0, 0, 0.5, 1080), 9);
  PortalLayer wrong_style = layer_on(display_screen(1920, 0, 1920, 1080), 4, "other");
  PortalLayer second_of_attempt_3 = layer_on(main, 3);
  second_of_attempt_3.edge = PortalEdge::Right;
  ASSERT_TRUE(engine->draw({layer_on(main, 3), second_of_attempt_3, layer_on(no_display, 2), thin,
                            wrong_style, layer_on(main, 1, "unknown")},
                           t0));
  // On the primary monitor: attempts 1, 2, 3, 9 → 3 and 9; the first layer of 3 (left edge).
  const auto& main_record = engine->displays()[0];
  EXPECT_EQ(main_record.slots, (SlotIds{3, 9}));
  EXPECT_EQ(ws.window(main_record.windows[0].window)->rect.left, 0);
  // The newer attempt's window ends on top.
  EXPECT_THAT(visible_portals(),
              ElementsAre(main_record.windows[0].window, main_record.windows[1].window));
  // A style list that does not fit the program takes its slot but is not drawn.
  EXPECT_EQ(engine->displays()[1].slots, (SlotIds{4, std::nullopt}));
  EXPECT_TRUE(engine->shown());
}

// Without composition every frame is read back and shown as the window's image at its place;
// a window system that cannot show it is said once, and drawing goes on.
TEST_F(EngineFixture, WithoutCompositionEachFrameIsShownAsTheWindowsImage) {
  std::vector<std::pair<WindowId, ScreenRect>> recorded;
  EngineOptions options;
  options.frame_shown = [&](WindowId w, std::int32_t x, std::int32_t y, const Image& image) {
    recorded.emplace_back(w, ScreenRect{x, y, x + static_cast<std::int32_t>(image.width),
                                        y + static_cast<std::int32_t>(image.height)});
  };
  ws.set_shows_images(true);
  auto e = Engine::start(device, ws, std::move(options), t0);
  ASSERT_TRUE(e);
  engine = std::move(*e);
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  const domain::Screen main = display_screen(0, 0, 1920, 1080);
  ASSERT_TRUE(engine->draw({layer_on(main, 1)}, t0));
  ASSERT_TRUE(engine->draw({layer_on(main, 1)}, t0 + 16ms));
  const WindowId window = engine->displays()[0].windows[0].window;
  const ScreenRect placed{0, 380, 310, 700};
  EXPECT_EQ(ws.window(window)->rect, placed);
  EXPECT_EQ(ws.images(window), (std::vector<ScreenRect>{placed, placed}));
  EXPECT_EQ(recorded,
            (std::vector<std::pair<WindowId, ScreenRect>>{{window, placed}, {window, placed}}));

  base::log::TestSink sink;
  ws.set_shows_images(true, EngineFailure{0x80070057, "UpdateLayeredWindow: bad"});
  ASSERT_TRUE(engine->draw({layer_on(main, 1)}, t0 + 32ms));
  ASSERT_TRUE(engine->draw({layer_on(main, 1)}, t0 + 48ms));
  const auto said =
      sink.find(base::log::Level::Warn, "quillmere_portal::engine", texts::frame_not_shown);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].field("error"), "UpdateLayeredWindow: bad");
  EXPECT_EQ(recorded.size(), 2u);
}

TEST_F(EngineFixture, AWindowOnAnotherDpiIsProbedAndPlacedAnew) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  ASSERT_TRUE(engine->draw({layer_on(display_screen(1920, 0, 1920, 1080), 1)}, t0));
  const auto& record = engine->displays()[1];
  EXPECT_EQ(record.windows[0].dpi, 144U);
  // 1920 x 1080 px at 1.5 is 1280 x 720 DIPs: the window of the scale example.
  EXPECT_EQ(ws.window(record.windows[0].window)->rect, (ScreenRect{1920, 300, 2385, 780}));
}

TEST_F(EngineFixture, ProgramsLoadOncePerRevision) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  EXPECT_EQ(device.shaders_made, 1);
  ASSERT_TRUE(engine->program(program("spiral", 2)));
  EXPECT_EQ(device.shaders_made, 2);
  EXPECT_EQ(*device.live_shaders, 1);  // the old shader was released
  EXPECT_EQ(engine->programs().at("spiral").revision, 2U);
}

TEST_F(EngineFixture, AProgramThatDoesNotLoadEndsTheEngineWithItsRevision) {
  const auto r = engine->program(program("broken", 0x123456789, "bad"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().program_revision, 0x123456789U);
}

TEST_F(EngineFixture, TheOverlayReportsAProgramThatDoesNotLoadAndGoesOn) {
  start(true);
  ASSERT_TRUE(engine->program(program("broken", 7, "bad")));
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].key, "broken");
  EXPECT_EQ(reported[0].revision, 7U);
  EXPECT_FALSE(engine->programs().at("broken").shader);
  ASSERT_TRUE(engine->draw({layer_on(display_screen(0, 0, 1920, 1080), 1, "broken")}, t0));
  EXPECT_FALSE(engine->shown());
}

TEST_F(EngineFixture, APassDrawsOnlyTheLastDrawAndStopsOnStop) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  MessageQueue queue;
  const domain::Screen main = display_screen(0, 0, 1920, 1080);
  queue.send(PortalMessage::draw({layer_on(main, 1)}));
  queue.send(PortalMessage::draw({layer_on(main, 2)}));
  ASSERT_EQ(engine->pass(queue, t0), true);
  EXPECT_EQ(engine->displays()[0].slots, (SlotIds{2, std::nullopt}));

  device.calls.clear();
  queue.send(PortalMessage::draw({layer_on(main, 3)}));
  queue.send(PortalMessage::draw({layer_on(main, 4)}));
  queue.send(Stop{});
  EXPECT_EQ(engine->pass(queue, t0), false);
  EXPECT_TRUE(device.calls.empty());
}

TEST_F(EngineFixture, PortalsHideASecondAfterTheLastDrawAndStripsStay) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  MessageQueue queue;
  queue.send(PortalMessage::crossings({strip(domain::Edge::Right, {0, 0, 1920, 1080}, 0, 500)}));
  ASSERT_TRUE(engine->pass(queue, t0));
  ASSERT_EQ(ws.z_order().size(), 1U);  // strips without a Draw show at once
  const WindowId strip_window = ws.z_order()[0];

  queue.send(PortalMessage::draw({layer_on(display_screen(0, 0, 1920, 1080), 1)}));
  ASSERT_TRUE(engine->pass(queue, t0));
  EXPECT_EQ(visible_portals().size(), 1U);
  EXPECT_EQ(ws.z_order().back(), strip_window);  // raised above the Portal window

  ASSERT_TRUE(engine->pass(queue, t0 + 1000ms));
  EXPECT_EQ(visible_portals().size(), 1U);
  ASSERT_TRUE(engine->pass(queue, t0 + 1001ms));
  EXPECT_TRUE(visible_portals().empty());
  EXPECT_FALSE(engine->deadline());
  EXPECT_THAT(ws.z_order(), ElementsAre(strip_window));
}

TEST_F(EngineFixture, ADrawWithoutGroupsHidesEverythingAtOnce) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  ASSERT_TRUE(engine->draw({layer_on(display_screen(0, 0, 1920, 1080), 1)}, t0));
  ASSERT_TRUE(engine->draw({layer_on(display_screen(0, 0, 1920, 1080), 1, "unknown")}, t0));
  EXPECT_TRUE(visible_portals().empty());
  EXPECT_FALSE(engine->deadline());
}

TEST_F(EngineFixture, DisplaysOfLayersGetRecordsUntilTheyHaveNone) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  ASSERT_TRUE(engine->draw({layer_on(display_screen(5000, 0, 800, 600), 1)}, t0));
  ASSERT_EQ(engine->displays().size(), 3U);
  EXPECT_EQ(engine->displays()[2].rect, (ScreenRect{5000, 0, 5800, 600}));
  ASSERT_TRUE(engine->draw({}, t0));
  EXPECT_EQ(engine->displays().size(), 2U);
  EXPECT_EQ(ws.windows(WindowKind::IncomingPortal).size(), 4U);
}

TEST_F(EngineFixture, ADeviceFailureEndsTheDrawWithItsCode) {
  ASSERT_TRUE(engine->program(program("spiral", 1)));
  device.fail_begin = EngineFailure{0x887A0005, "device removed"};
  const auto r = engine->draw({layer_on(display_screen(0, 0, 1920, 1080), 1)}, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 0x887A0005U);
}

TEST(DrawWindow, SkipsEmptyScissorsAndTooManyRows) {
  RecordingDevice device;
  auto target = device.create_target();
  auto shader = device.create_shader({{'o', 'k'}});
  const std::vector<DrawItem> items{
      {*shader, {}, {}, {0, 0, 0, 5}},
      {*shader, {}, std::vector<StyleRow>(1025), {0, 0, 5, 5}},
      {*shader, {}, {}, {1, 2, 3, 4}},
  };
  device.calls.clear();
  ASSERT_TRUE(engine::draw_window(device, **target, 8, 8, items));
  // With no rows one zero row is written.
  EXPECT_THAT(device.calls,
              ElementsAre("begin 8x8", "hop", "style 1", "scissor 1 2 3 4", "draw 1"));
}

}  // namespace
}  // namespace quillmere::renderer
