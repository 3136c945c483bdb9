#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/simulated_input_system.hpp"
#include "quillmere/platform/windows_capture/worker.hpp"

namespace quillmere::platform::windows_capture {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t scan_a = 0x1E, scan_b = 0x30;

// Runs io's ready handlers until `done` holds, at most 10 s of real time (the worker is a real
// thread whose reports arrive as handlers).
bool pump(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    io.poll();
    if (io.stopped()) io.restart();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
}

template <class T>
struct Pending {
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  bool ready() const { return out->has_value(); }
  T take() { return std::move(**out); }
};

template <class T>
Pending<T> spawn(asio::io_context& io, asio::awaitable<T> a) {
  Pending<T> p;
  asio::co_spawn(io, std::move(a), [out = p.out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
  });
  return p;
}

template <class T>
T await(asio::io_context& io, asio::awaitable<T> a) {
  Pending<T> p = spawn(io, std::move(a));
  EXPECT_TRUE(pump(io, [&] { return p.ready(); }));
  return p.take();
}

domain::Screen screen(std::string id, double x, domain::DesktopRect display) {
  domain::Screen s;
  s.id = std::move(id);
  s.node_id = "me";
  s.x = x;
  s.width = 600;
  s.height = 340;
  s.system = domain::SystemDisplay{display, {}, false};
  s.pixel_width = 1920;
  s.pixel_height = 1080;
  return s;
}

TEST(WindowsCaptureAdapter, AHardwareTraceArrivesBehindTheEpochFenceAndAHopPlacesTheCursor) {
  auto system = std::make_shared<SimulatedInputSystem>();
  system->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  asio::io_context io;
  StartedCapture started = await(io, windows_capture(system));
  EXPECT_EQ(started.state, (CaptureState{Accessibility::NotRequired, std::nullopt}));
  CaptureSession& session = *started.session;
  EXPECT_TRUE(session.recovers());

  auto key = [](const CapturedInput& in) { return std::get<captured::Key>(in.event); };
  ASSERT_TRUE(system->key(scan_a, false, true).reached_windows);
  std::optional<CapturedInput> got = await(io, session.next_event());
  ASSERT_TRUE(got);
  EXPECT_EQ(key(*got), (captured::Key{0x04, true, 0}));

  // The release of A is queued before the grab's reply moves the fence: it is dropped.
  ASSERT_TRUE(system->key(scan_a, false, false).reached_windows);
  EXPECT_TRUE(await(io, session.grab()));
  EXPECT_FALSE(system->key(scan_b, false, true).reached_windows);
  got = await(io, session.next_event());
  ASSERT_TRUE(got);
  EXPECT_EQ(key(*got), (captured::Key{0x05, true, 0}));
  EXPECT_TRUE(await(io, session.release(std::nullopt)));

  // The Layout walk: L's display (right) leads onto R (left) on the canvas.
  const domain::DesktopRect r_display{0, 0, 1920, 1080}, l_display{1920, 0, 1920, 1080};
  domain::HopPlan plan{
      "me",   domain::Topology{0, {screen("l", 0, l_display), screen("r", 600, r_display)}},
      {"me"}, 100,
      0,      true};
  EXPECT_TRUE(await(io, session.own_displays(domain::PointerMode::planned(std::move(plan)))));
  system->set_cursor({3820, 540});
  EXPECT_TRUE(system->mouse_move(10, 0).reached_windows);
  EXPECT_FALSE(system->mouse_move(9, 0).reached_windows);
  EXPECT_EQ(system->cursor(), (IntPoint{0, 540}));  // placed for the Hop
  got = await(io, session.next_event());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event, CapturedEvent(captured::Motion{{3830, 540}, {10, 0}, l_display}));
  got = await(io, session.next_event());
  ASSERT_TRUE(got);
  const auto& hop = std::get<captured::Hop>(got->event);
  EXPECT_EQ(hop.position, (domain::Point{3839, 540}));
  EXPECT_EQ(hop.hop.target, "r");
  EXPECT_EQ(hop.hop.cursor, (domain::Point{0, 540}));
  EXPECT_TRUE(pump(io, [&] { return session.cursor_position() == domain::Point{0, 540}; }));

  // The worker ends: the stream of input ends once.
  const std::u16string name = u"quillmere-capture";
  ASSERT_EQ(system->thread_names(), std::vector<std::u16string>{name});
  system->set_input_desktop(u"Winlogon");
  got = await(io, session.next_event());
  EXPECT_FALSE(got);
  EXPECT_EQ(session.state().unavailable,
            "Receive-only. Windows capture needs the active console's Default desktop.");
  EXPECT_EQ(session.cursor_position(), std::nullopt);
  started.session.reset();
  EXPECT_EQ(system->accounting().hooks, 0u);
}

TEST(WindowsCaptureAdapter, AStoppedWorkerIsRestartedAtMostEvery250ms) {
  base::log::TestSink logs;
  base::clock::VirtualTime time;
  auto system = std::make_shared<SimulatedInputSystem>();
  system->set_input_desktop(u"Winlogon");
  asio::io_context io;
  StartedCapture started = await(io, windows_capture(system));
  const std::string receive_only =
      "Receive-only. Windows capture needs the active console's Default desktop.";
  EXPECT_EQ(started.state, (CaptureState{Accessibility::NotRequired, receive_only}));
  CaptureSession& session = *started.session;
  EXPECT_FALSE(await(io, session.grab()));
  EXPECT_TRUE(await(io, session.release(std::nullopt)));
  EXPECT_FALSE(
      await(io, session.release(ReleasePlace{domain::Screen::new_assumed("me", 0, 0), 1, 1})));

  auto starts = [&] { return system->thread_names().size(); };
  Pending<std::optional<CapturedInput>> next = spawn(io, session.next_event());
  ASSERT_TRUE(pump(io, [&] { return true; }));
  EXPECT_EQ(starts(), 1u);
  base::clock::advance(io, 249ms);
  EXPECT_EQ(starts(), 1u);
  base::clock::advance(io, 1ms);
  // That worker opened the Winlogon desktop again (and fails on it) before Default comes back.
  ASSERT_TRUE(pump(io, [&] { return starts() == 2 && system->accounting().desktop_opens == 2; }));
  EXPECT_FALSE(next.ready());
  system->set_input_desktop(u"Default");
  base::clock::advance(io, 250ms);
  ASSERT_TRUE(pump(io, [&] { return starts() == 3; }));
  ASSERT_TRUE(pump(io, [&] { return session.state().unavailable == std::nullopt; }));

  ASSERT_TRUE(pump(io, [&] { return system->key(scan_a, false, true).reached_windows; }));
  ASSERT_TRUE(pump(io, [&] { return next.ready(); }));
  std::optional<CapturedInput> got = next.take();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<captured::Key>(got->event), (captured::Key{0x04, true, 0}));
  // Two stops with the same reason: logged once.
  EXPECT_EQ(logs.find(base::log::Level::Debug, "quillmere_core::desktop::windows::capture",
                      "Windows input capture stopped")
                .size(),
            1u);
}

}  // namespace
}  // namespace quillmere::platform::windows_capture
