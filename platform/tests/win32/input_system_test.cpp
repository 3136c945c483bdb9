// The capture worker and the insertion over Win32 itself (run under Wine on the build machine).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "quillmere/platform/windows_capture/worker.hpp"
#include "quillmere/platform/windows_input.hpp"

namespace quillmere::platform::windows_capture {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Win32Input, TheWorkerRunsAndTheSystemsOwnInsertionsAreNotCaptured) {
  std::shared_ptr<InputSystem> system = make_input_system();
  WindowsCapture capture(system, "starting");
  capture.start();
  ASSERT_TRUE(
      eventually([&] { return capture.state().peek().kind != WorkerState::Kind::Starting; }));
  const WorkerState state = capture.state().peek();
  if (state.kind != WorkerState::Kind::Running) {
    GTEST_SKIP() << "no console Default desktop to capture on here: " << state.reason;
  }

  const SystemResult<std::vector<IntRect>> monitors = system->monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  const domain::DesktopRect bounds = desktop_rect(monitors->front());
  domain::Screen screen;
  screen.id = "s";
  screen.width = 600;
  screen.height = 340;
  screen.system = domain::SystemDisplay{bounds, {}, true};

  auto input = WindowsInput::direct(system);
  EXPECT_TRUE(input->inject_key(0x04, true));
  EXPECT_TRUE(input->inject_key(0x04, false));
  EXPECT_TRUE(input->inject_pointer(screen, 300, 170, pointer_action::Move{}));
  const IntPoint centre{static_cast<std::int32_t>(bounds.x + bounds.width / 2),
                        static_cast<std::int32_t>(bounds.y + bounds.height / 2)};
  EXPECT_TRUE(eventually([&] {
    const SystemResult<IntPoint> at = system->physical_cursor_pos();
    return at && std::abs(at->x - centre.x) <= 1 && std::abs(at->y - centre.y) <= 1;
  }));
  EXPECT_TRUE(eventually([&] {
    return capture.current_point() == (domain::Point{double(centre.x), double(centre.y)});
  }));
  // Give the hooks time to see the insertions: none of them comes back as captured input.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(capture.events().try_recv());

  base::async::WatchReceiver<WorkerState> states = capture.state();
  capture.stop();
  EXPECT_EQ(states.peek().reason, "Windows capture stopped.");
}

}  // namespace
}  // namespace quillmere::platform::windows_capture
