#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/simulated_input_system.hpp"
#include "quillmere/platform/windows_capture/worker.hpp"
#include "quillmere/platform/windows_input.hpp"

namespace quillmere::platform::windows_capture {
namespace {

using namespace std::chrono_literals;
using Call = SimulatedInputSystem::Call;
using Kind = WorkerState::Kind;
using Accounting = SimulatedInputSystem::Accounting;

constexpr std::uint32_t scan_a = 0x1E;

// Waits (in real time: the worker is a real thread) until `done` holds, at most 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Worker : ::testing::Test {
  base::log::TestSink logs;
  std::shared_ptr<SimulatedInputSystem> system = std::make_shared<SimulatedInputSystem>();
  WindowsCapture capture{system, "starting"};

  WorkerState settled() {
    EXPECT_TRUE(capture.has_worker());
    EXPECT_TRUE(eventually([&] { return capture.state().peek().kind != Kind::Starting; }));
    return capture.state().peek();
  }
  WorkerState start() {
    capture.start();
    return settled();
  }
  WorkerState stopped() {
    EXPECT_TRUE(eventually([&] { return capture.state().peek().kind == Kind::Stopped; }));
    return capture.state().peek();
  }
  template <class What>
  std::optional<CommandReply> command(What what) {
    auto [tx, rx] = base::async::bounded_channel<CommandReply>(1);
    if (!capture.send(CaptureCommand{std::move(what), std::move(tx)})) return std::nullopt;
    if (auto thread = capture.state().peek().running_thread()) {
      wake_capture_worker(*system, *thread);
    }
    std::optional<CommandReply> reply;
    eventually([&] {
      auto r = rx.try_recv();
      if (r) reply = *r;
      return r.has_value() || r.error() == base::async::AsyncError::Closed;
    });
    return reply;
  }
  std::vector<CaptureEvent> events() {
    std::vector<CaptureEvent> out;
    while (auto e = capture.events().try_recv()) out.push_back(std::move(*e));
    return out;
  }
  Accounting left_behind() {
    Accounting a = system->accounting();
    a.most_hooks = 0;
    a.desktop_opens = 0;
    return a;
  }
};

const Accounting nothing{};

TEST_F(Worker, RunsOnDefaultAndStopsCleanly) {
  system->set_cursor({100, 200});
  EXPECT_EQ(capture.current_point(), std::nullopt);
  const WorkerState running = start();
  ASSERT_EQ(running.kind, Kind::Running);
  EXPECT_EQ(capture.unavailable_reason(), std::nullopt);
  EXPECT_EQ(capture.current_point(), (domain::Point{100, 200}));
  EXPECT_EQ(system->thread_names(), std::vector<std::u16string>{u"quillmere-capture"});
  const Accounting a = system->accounting();
  EXPECT_EQ(a.hooks, 3u);  // keyboard, mouse, desktop switches
  EXPECT_EQ(a.windows, 1u);
  EXPECT_EQ(a.classes, 1u);
  EXPECT_EQ(a.open_desktops, 1u);
  EXPECT_TRUE(a.raw_input_registered);
  EXPECT_TRUE(eventually([&] {  // logged just after the state is published
    return logs.contains(base::log::Level::Debug, "quillmere_secure_desktop",
                         "Windows capture active on Default");
  }));

  base::async::WatchReceiver<WorkerState> state = capture.state();
  capture.stop();
  EXPECT_FALSE(capture.has_worker());
  EXPECT_EQ(state.peek(), (WorkerState{Kind::Stopped, 0, "Windows capture stopped."}));
  const auto inactive =
      logs.find(base::log::Level::Debug, "quillmere_secure_desktop", "Windows capture inactive");
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(inactive[0].field("reason"), "Worker stopped.");
  EXPECT_EQ(left_behind(), nothing);
}

TEST_F(Worker, QuitMessageEndsTheWorkerNormally) {
  const WorkerState running = start();
  ASSERT_EQ(running.kind, Kind::Running);
  ASSERT_TRUE(system->post_thread_message(running.thread, win32_values::wm_quit, 0, 0));
  EXPECT_EQ(stopped().reason, "Windows capture stopped.");
  EXPECT_EQ(capture.unavailable_reason(), "Windows capture stopped.");
  EXPECT_EQ(capture.current_point(), std::nullopt);
  capture.stop();
  EXPECT_EQ(left_behind(), nothing);
}

TEST(WorkerDesktop, OnlyTheConsolesDefaultDesktop) {
  const std::string needs_default(worker_texts::needs_default_desktop);
  struct Case {
    const char* name;
    std::function<void(SimulatedInputSystem&)> setup;
    std::optional<std::string> reason;  // none: the worker runs
  };
  const Case cases[] = {
      {"Default", [](SimulatedInputSystem&) {}, std::nullopt},
      {"upper case", [](SimulatedInputSystem& s) { s.set_input_desktop(u"DEFAULT"); },
       std::nullopt},
      {"trailing NULs read back",
       [](SimulatedInputSystem& s) {
         s.set_input_desktop(u"Default", std::u16string(u"Default\0\0\0", 10));
       },
       std::nullopt},
      {"Winlogon", [](SimulatedInputSystem& s) { s.set_input_desktop(u"Winlogon"); },
       needs_default},
      {"a longer name", [](SimulatedInputSystem& s) { s.set_input_desktop(u"Defaults"); },
       needs_default},
      {"another session", [](SimulatedInputSystem& s) { s.set_sessions(2, 1); }, needs_default},
      {"the input desktop cannot be opened",
       [](SimulatedInputSystem& s) { s.fail(Call::OpenInputDesktop, 5); }, needs_default},
      {"its name cannot be read", [](SimulatedInputSystem& s) { s.fail(Call::DesktopName, 5); },
       needs_default},
      {"the session cannot be identified",
       [](SimulatedInputSystem& s) { s.fail(Call::ProcessSessionId, 5); },
       "Could not identify the Windows console session: Access is denied"},
      {"the thread cannot attach",
       [](SimulatedInputSystem& s) { s.fail(Call::SetThreadDesktop, 5); },
       "Could not attach the Windows capture thread: Access is denied"},
      {"the class cannot be registered",
       [](SimulatedInputSystem& s) { s.fail(Call::WindowClass, 5); },
       "Could not register the Raw Input window: Access is denied"},
      {"the window cannot be created",
       [](SimulatedInputSystem& s) { s.fail(Call::MessageWindow, 5); },
       "Could not create the Raw Input window: Access is denied"},
      {"Raw Input cannot be registered",
       [](SimulatedInputSystem& s) { s.fail(Call::RegisterRawInput, 5); },
       "Could not register Windows mouse Raw Input: Access is denied"},
      {"the keyboard hook fails", [](SimulatedInputSystem& s) { s.fail(Call::KeyboardHook, 5); },
       "Could not install the Windows keyboard hook: Access is denied"},
      {"the mouse hook fails", [](SimulatedInputSystem& s) { s.fail(Call::MouseHook, 5); },
       "Could not install the Windows mouse hook: Access is denied"},
      {"no cursor position", [](SimulatedInputSystem& s) { s.fail(Call::CursorPos, 5); },
       needs_default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::TestSink logs;
    auto system = std::make_shared<SimulatedInputSystem>();
    c.setup(*system);
    WindowsCapture capture(system, "starting");
    capture.start();
    ASSERT_TRUE(eventually([&] { return capture.state().peek().kind != Kind::Starting; }));
    const WorkerState s = capture.state().peek();
    if (c.reason) {
      EXPECT_EQ(s, (WorkerState{Kind::Stopped, 0, *c.reason}));
      EXPECT_EQ(capture.unavailable_reason(), *c.reason);
      EXPECT_FALSE(logs.contains(base::log::Level::Debug, "quillmere_secure_desktop"));
    } else {
      EXPECT_EQ(s.kind, Kind::Running);
    }
    capture.stop();
    Accounting a = system->accounting();
    a.most_hooks = 0;
    a.desktop_opens = 0;
    EXPECT_EQ(a, nothing);  // no hook, window, class or desktop handle left behind
  }
}

TEST_F(Worker, AnIdleWorkerSleepsUntilADesktopSwitchEndsIt) {
  ASSERT_EQ(start().kind, Kind::Running);
  // Nothing to handle: the loop waits for events, not for its 50 ms check.
  ASSERT_TRUE(eventually([&] {
    const auto waits = system->wait_timeouts();
    return !waits.empty() && waits.back() > 1000;
  }));
  const auto switched = std::chrono::steady_clock::now();
  system->set_input_desktop(u"Winlogon");
  EXPECT_EQ(stopped().reason, worker_texts::needs_default_desktop);
  EXPECT_LT(std::chrono::steady_clock::now() - switched, 500ms);
  capture.stop();
  EXPECT_EQ(left_behind(), nothing);
}

// Told of session changes too, an idle worker looks at nothing between them: its wait runs past
// the 2 s it otherwise checks at, and leaving the console wakes it and ends it at once.
TEST_F(Worker, AnIdleWorkerSleepsUntilLeavingTheConsoleEndsIt) {
  ASSERT_EQ(start().kind, Kind::Running);
  ASSERT_TRUE(eventually([&] {
    const auto waits = system->wait_timeouts();
    return !waits.empty() && waits.back() > 2000;
  }));
  const auto left = std::chrono::steady_clock::now();
  system->set_sessions(1, 2);
  EXPECT_EQ(stopped().reason, worker_texts::needs_default_desktop);
  EXPECT_LT(std::chrono::steady_clock::now() - left, 500ms);
  capture.stop();
  EXPECT_EQ(left_behind(), nothing);
}

TEST_F(Worker, WithoutTheSessionWatchAnIdleWorkerChecksEvery2s) {
  system->fail(Call::SessionWatch, 5);
  ASSERT_EQ(start().kind, Kind::Running);
  ASSERT_TRUE(eventually([&] {
    const auto waits = system->wait_timeouts();
    return !waits.empty() && waits.back() > 1000;
  }));
  system->set_sessions(1, 2);
  EXPECT_EQ(stopped().reason, worker_texts::needs_default_desktop);
  for (std::uint32_t timeout : system->wait_timeouts()) EXPECT_LE(timeout, 2000u);
  capture.stop();
  EXPECT_EQ(left_behind(), nothing);
}

TEST_F(Worker, WithoutTheDesktopSwitchWatchTheLoopChecksEveryPeriod) {
  system->fail(Call::DesktopSwitches, 5);
  ASSERT_EQ(start().kind, Kind::Running);
  system->set_input_desktop(u"Winlogon");
  EXPECT_EQ(stopped().reason, worker_texts::needs_default_desktop);
  // The loop never waits past its 50 ms check.
  for (std::uint32_t timeout : system->wait_timeouts()) EXPECT_LE(timeout, 50u);
  EXPECT_FALSE(system->wait_timeouts().empty());
  capture.stop();
  EXPECT_EQ(left_behind(), nothing);
}

TEST_F(Worker, ASecondStartStopsTheFirstWorkerBeforeTheNextHooks) {
  ASSERT_EQ(start().kind, Kind::Running);
  const WorkerState second = start();
  EXPECT_EQ(second.kind, Kind::Running);
  EXPECT_EQ(system->accounting().most_hooks, 2u);  // never two sets of hooks
  EXPECT_EQ(system->accounting().classes, 1u);
  EXPECT_EQ(capture.last_epoch(), 0u);
  capture.stop();
  EXPECT_EQ(left_behind(), nothing);
}

TEST_F(Worker, HooksCommandsAndRawInput) {
  system->set_key_down(0xA2, true);  // Left Control is down at the start
  ASSERT_EQ(start().kind, Kind::Running);

  // Local: Windows gets the key, the owner too; the Control key slot was marked down.
  EXPECT_TRUE(system->key(scan_a, false, true).reached_windows);
  EXPECT_TRUE(system->key(scan_a, false, false).reached_windows);
  std::vector<CaptureEvent> got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (CaptureEvent{0, captured::Key{0x04, true, 1}, got[0].time}));

  // Grab: the key is swallowed and reported in the new epoch; motion is swallowed by the hook
  // and reported from Raw Input.
  const std::optional<CommandReply> grabbed = command(command::Grab{});
  ASSERT_TRUE(grabbed);
  EXPECT_TRUE(grabbed->accepted);
  EXPECT_EQ(grabbed->epoch, 1u);
  const IntPoint cursor = system->cursor();
  EXPECT_FALSE(system->key(scan_a, false, true).reached_windows);
  EXPECT_FALSE(system->mouse_move(5, -3).reached_windows);
  EXPECT_EQ(system->cursor(), cursor);
  ASSERT_TRUE(eventually([&] { return capture.events().size() >= 2; }));
  got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].input, CapturedEvent(captured::Key{0x04, true, 1}));
  EXPECT_EQ(got[0].epoch, 1u);
  EXPECT_EQ(got[1].input, CapturedEvent(captured::Motion{
                              {static_cast<double>(cursor.x), static_cast<double>(cursor.y)},
                              {5, -3},
                              {0, 0, 1920, 1080}}));

  // A grab with a button down by the system is refused.
  system->set_key_down(0x01, true);
  const std::optional<CommandReply> refused = command(command::Grab{});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->epoch, 1u);
  system->set_key_down(0x01, false);

  // Release with a place: the cursor is put there by a tagged insertion.
  domain::Screen s;
  s.id = "s";
  s.width = 600;
  s.height = 340;
  s.system = domain::SystemDisplay{{0, 0, 1920, 1080}, {}, true};
  const std::optional<CommandReply> released = command(command::Release{ReleasePlace{s, 300, 170}});
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->accepted);
  EXPECT_EQ(released->epoch, 2u);
  system->settle();
  EXPECT_EQ(system->cursor(), (IntPoint{960, 540}));
  EXPECT_TRUE(command(command::Suppress{true})->accepted);
  EXPECT_EQ(command(command::Suppress{false})->epoch, 4u);
  system->fail(Call::Monitors, 5);
  EXPECT_FALSE(command(command::OwnDisplays{domain::PointerMode::held()})->accepted);
  EXPECT_TRUE(command(command::OwnDisplays{domain::PointerMode::held()})->accepted);

  // The system's own insertions pass the hooks and never come back as captured input.
  events();
  auto input = WindowsInput::direct(system);
  EXPECT_TRUE(input->inject_key(0x04, true));
  EXPECT_TRUE(input->inject_key(0x04, false));
  EXPECT_TRUE(input->inject_pointer(s, 10, 10, pointer_action::Button{MouseButton::Left, true}));
  EXPECT_TRUE(input->release_button(MouseButton::Left));
  // Two commands later the worker has run its hooks and read its messages.
  ASSERT_TRUE(command(command::Grab{}));
  ASSERT_TRUE(command(command::Grab{}));
  EXPECT_TRUE(events().empty());
  capture.stop();
}

TEST_F(Worker, HeldMotionReportsEachStepWhereSwallowedMovesLeaveTheCursorBehind) {
  // On Windows the device reports each step; Wine's X11 driver reports each X pointer position
  // as its distance from the cursor, which a swallowed move leaves where the hold began.
  for (const bool wine : {false, true}) {
    system->set_swallowed_moves_leave_cursor_behind(wine);
    ASSERT_EQ(start().kind, Kind::Running);
    ASSERT_TRUE(command(command::Grab{})->accepted);
    const IntPoint held_at = system->cursor();
    IntPoint pointer = held_at;
    for (const std::int32_t step : {1, 6, 20}) {
      pointer.y += step;
      const std::int32_t dy = wine ? pointer.y - system->cursor().y : step;
      EXPECT_FALSE(system->mouse_move(0, dy).reached_windows);
    }
    ASSERT_TRUE(eventually([&] { return capture.events().size() >= 3; }));
    std::vector<double> steps;
    for (const CaptureEvent& e : events())
      steps.push_back(std::get<captured::Motion>(e.input).delta.y);
    EXPECT_EQ(steps, (std::vector<double>{1, 6, 20})) << wine;
    EXPECT_EQ(system->cursor(), held_at) << wine;
    capture.stop();
  }
}

TEST_F(Worker, HeldMotionUnderWineNamesTheMonitorOfEachMove) {
  // The monitor of a held move is read again only when the move leaves the one read last or a
  // display change is heard; a system that tells of no changes has it read for every move.
  const IntRect left{0, 0, 1920, 1080};
  const IntRect right{1920, 0, 3840, 1080};
  const IntRect grown{1920, 0, 4480, 1440};
  for (const bool heard : {true, false}) {
    SCOPED_TRACE(heard);
    system->set_display_changes_heard(heard);
    system->set_swallowed_moves_leave_cursor_behind(true);
    system->set_monitors({left, right});
    system->set_cursor({1900, 540});
    ASSERT_EQ(start().kind, Kind::Running);
    ASSERT_TRUE(command(command::Grab{})->accepted);
    const std::size_t reads = system->monitor_reads();
    // Wine reports the X pointer's position as a move from the cursor, which stays where the
    // hold began.
    const auto move_to = [&](std::int32_t x) {
      EXPECT_FALSE(system->mouse_move(x - system->cursor().x, 0).reached_windows);
    };
    move_to(1905);
    move_to(1910);
    move_to(1930);
    move_to(1940);
    system->set_monitors({left, grown});
    move_to(1950);
    ASSERT_TRUE(eventually([&] { return capture.events().size() >= 5; }));
    std::vector<domain::DesktopRect> displays;
    for (const CaptureEvent& e : events())
      displays.push_back(std::get<captured::Motion>(e.input).display);
    EXPECT_EQ(displays, (std::vector<domain::DesktopRect>{desktop_rect(left), desktop_rect(left),
                                                          desktop_rect(right), desktop_rect(right),
                                                          desktop_rect(grown)}));
    EXPECT_EQ(system->monitor_reads() - reads, heard ? 3u : 5u);
    capture.stop();
  }
}

TEST_F(Worker, WhereMovesArriveLateAMoveOlderThanTheNewestPositionIsDropped) {
  // Wine's X11 driver hands in the pointer events of a window (a Portal's, under the pointer)
  // when the window's thread next takes its messages: a move made before the capture's last step
  // or cursor placement can come after it, at a place the pointer has left. Windows hands in
  // moves as they are made, whatever their time.
  domain::Screen s;
  s.id = "s";
  s.width = 600;
  s.height = 340;
  s.system = domain::SystemDisplay{{0, 0, 1920, 1080}, {}, true};
  for (const bool wine : {false, true}) {
    SCOPED_TRACE(wine);
    system->set_swallowed_moves_leave_cursor_behind(wine);
    system->set_moves_can_arrive_late(wine);
    system->set_tick_count(1000);
    system->set_cursor({960, 540});
    ASSERT_EQ(start().kind, Kind::Running);
    ASSERT_TRUE(command(command::Grab{})->accepted);
    // Windows reports the device's own motion; Wine the X pointer's position, as a move from the
    // cursor.
    IntPoint pointer = system->cursor();
    const auto move_to = [&](IntPoint to, std::optional<std::uint32_t> time = std::nullopt) {
      const IntPoint from = wine ? system->cursor() : pointer;
      pointer = to;
      return system->mouse_move(to.x - from.x, to.y - from.y, time);
    };
    // Held: two steps made now, then a move made before them that came late, at x 940.
    EXPECT_FALSE(move_to({980, 540}).reached_windows);
    EXPECT_FALSE(move_to({986, 540}).reached_windows);
    system->set_tick_count(1010);
    EXPECT_FALSE(move_to({940, 540}, 995).reached_windows);
    // Two commands later the worker has read its Raw Input too.
    ASSERT_TRUE(command(command::Grab{}));
    ASSERT_TRUE(command(command::Grab{}));
    std::vector<double> steps;
    for (const CaptureEvent& e : events())
      steps.push_back(std::get<captured::Motion>(e.input).delta.x);
    EXPECT_EQ(steps, (wine ? std::vector<double>{20, 6} : std::vector<double>{20, 6, -46}));
    EXPECT_EQ(system->cursor(), (IntPoint{960, 540}));

    // Released to a place: a move made before the placement, which came after it, leaves the
    // cursor there; one made after the placement moves it.
    ASSERT_TRUE(command(command::Release{ReleasePlace{s, 150, 85}})->accepted);
    system->settle();
    ASSERT_EQ(system->cursor(), (IntPoint{480, 270}));
    pointer = system->cursor();
    system->set_tick_count(1020);
    EXPECT_EQ(move_to({940, 540}, 1005).reached_windows, !wine);
    EXPECT_EQ(system->cursor(), (wine ? IntPoint{480, 270} : IntPoint{940, 540}));
    const IntPoint placed = system->cursor();
    EXPECT_TRUE(move_to({placed.x + 5, placed.y}).reached_windows);
    EXPECT_EQ(system->cursor(), (IntPoint{placed.x + 5, placed.y}));
    capture.stop();
  }
}

TEST_F(Worker, The1025thUnreadEventEndsTheWorkerAndPassesToWindows) {
  ASSERT_EQ(start().kind, Kind::Running);
  ASSERT_TRUE(command(command::Grab{})->accepted);
  for (std::size_t i = 0; i < event_capacity; ++i) {
    ASSERT_FALSE(system->key(scan_a, false, i % 2 == 0).reached_windows);
  }
  EXPECT_TRUE(system->key(scan_a, false, true).reached_windows);
  EXPECT_EQ(stopped().reason, failure_texts::queue_full);
  capture.stop();
  EXPECT_EQ(left_behind(), nothing);
}

}  // namespace
}  // namespace quillmere::platform::windows_capture
