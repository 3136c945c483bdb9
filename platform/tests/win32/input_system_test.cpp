// The capture worker and the insertion over Win32 itself (run under Wine on the build machine).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "quillmere/base/testing/wine.hpp"
#include "quillmere/platform/windows/desktop.hpp"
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

// Wine 8 does not implement the desktop information class UOI_IO: GetUserObjectInformationW
// answers FALSE with ERROR_INVALID_PARAMETER for every desktop handle, so no desktop is ever seen
// to receive input there and the capture rightly refuses to start.
constexpr std::uint32_t error_invalid_parameter = 87;
constexpr std::string_view uoi_io_missing =
    "Wine answers GetUserObjectInformationW(UOI_IO) with FALSE and error 87 "
    "(ERROR_INVALID_PARAMETER), so no desktop is seen to receive input";

bool lacks_uoi_io(InputSystem& system, DesktopHandle desktop) {
  if (!base::testing::under_wine()) return false;
  const SystemResult<bool> receives = system.desktop_receives_input(desktop);
  return !receives && receives.error().code == error_invalid_parameter;
}

// The Win32 input system with that one answer filled in (the input desktop is the only desktop
// under Wine), so that the hooks, Raw Input and the insertions still run for real there; it also
// notes the longest wait for input.
class WithInputDesktopAnswered final : public InputSystem {
 public:
  explicit WithInputDesktopAnswered(std::shared_ptr<InputSystem> real) : real_(std::move(real)) {}
  SystemResult<bool> desktop_receives_input(DesktopHandle desktop) override {
    const SystemResult<bool> receives = real_->desktop_receives_input(desktop);
    if (!receives && receives.error().code == error_invalid_parameter &&
        base::testing::under_wine())
      return true;
    return receives;
  }
  SystemResult<std::uint32_t> process_session_id() override { return real_->process_session_id(); }
  std::uint32_t active_console_session() override { return real_->active_console_session(); }
  SystemResult<DesktopHandle> open_input_desktop(std::uint32_t access) override {
    return real_->open_input_desktop(access);
  }
  void close_desktop(DesktopHandle desktop) override { real_->close_desktop(desktop); }
  SystemResult<> set_thread_desktop(DesktopHandle desktop) override {
    return real_->set_thread_desktop(desktop);
  }
  SystemResult<DesktopHandle> thread_desktop() override { return real_->thread_desktop(); }
  SystemResult<std::u16string> desktop_name(DesktopHandle desktop) override {
    return real_->desktop_name(desktop);
  }
  std::uint32_t current_thread_id() override { return real_->current_thread_id(); }
  void set_thread_name(std::u16string_view name) override { real_->set_thread_name(name); }
  DpiContext set_per_monitor_dpi_awareness() override {
    return real_->set_per_monitor_dpi_awareness();
  }
  void restore_dpi_awareness(DpiContext previous) override {
    real_->restore_dpi_awareness(previous);
  }
  SystemResult<> post_thread_message(std::uint32_t thread, std::uint32_t message,
                                     std::uintptr_t wparam, std::intptr_t lparam) override {
    return real_->post_thread_message(thread, message, wparam, lparam);
  }
  std::optional<ThreadMessage> peek_message() override { return real_->peek_message(); }
  void dispatch_message(const ThreadMessage& message) override { real_->dispatch_message(message); }
  SystemResult<> wait_for_input(std::uint32_t timeout_ms) override {
    std::uint32_t longest = longest_wait_.load();
    while (timeout_ms > longest && !longest_wait_.compare_exchange_weak(longest, timeout_ms)) {
    }
    return real_->wait_for_input(timeout_ms);
  }
  std::uint32_t longest_wait() const { return longest_wait_.load(); }
  SystemResult<ModuleHandle> module_handle() override { return real_->module_handle(); }
  SystemResult<> register_window_class(std::u16string_view name, WindowProcedure procedure,
                                       ModuleHandle module) override {
    return real_->register_window_class(name, procedure, module);
  }
  void unregister_window_class(std::u16string_view name, ModuleHandle module) override {
    real_->unregister_window_class(name, module);
  }
  SystemResult<WindowHandle> create_message_window(std::u16string_view class_name,
                                                   ModuleHandle module) override {
    return real_->create_message_window(class_name, module);
  }
  void destroy_window(WindowHandle window) override { real_->destroy_window(window); }
  std::intptr_t default_window_procedure(WindowHandle window, std::uint32_t message,
                                         std::uintptr_t wparam, std::intptr_t lparam) override {
    return real_->default_window_procedure(window, message, wparam, lparam);
  }
  SystemResult<> register_raw_input(std::uint16_t usage_page, std::uint16_t usage,
                                    std::uint32_t flags, WindowHandle target) override {
    return real_->register_raw_input(usage_page, usage, flags, target);
  }
  std::int32_t raw_input_data(std::intptr_t lparam, std::span<std::byte> buffer,
                              std::uint32_t header_size) override {
    return real_->raw_input_data(lparam, buffer, header_size);
  }
  SystemResult<HookHandle> set_windows_hook(int type, HookProcedure procedure,
                                            ModuleHandle module) override {
    return real_->set_windows_hook(type, procedure, module);
  }
  void unhook(HookHandle hook) override { real_->unhook(hook); }
  std::intptr_t call_next_hook(int code, std::uintptr_t wparam, std::intptr_t lparam) override {
    return real_->call_next_hook(code, wparam, lparam);
  }
  SystemResult<HookHandle> watch_desktop_switches(DesktopSwitchProcedure procedure) override {
    return real_->watch_desktop_switches(procedure);
  }
  void unwatch_desktop_switches(HookHandle watch) override {
    real_->unwatch_desktop_switches(watch);
  }
  SystemResult<> watch_sessions(WindowHandle window) override {
    return real_->watch_sessions(window);
  }
  void unwatch_sessions(WindowHandle window) override { real_->unwatch_sessions(window); }
  SystemResult<IntPoint> physical_cursor_pos() override { return real_->physical_cursor_pos(); }
  SystemResult<> set_physical_cursor_pos(IntPoint point) override {
    return real_->set_physical_cursor_pos(point);
  }
  bool inserted_moves_need_cursor_placement() override {
    return real_->inserted_moves_need_cursor_placement();
  }
  bool swallowed_moves_leave_cursor_behind() override {
    return real_->swallowed_moves_leave_cursor_behind();
  }
  bool moves_can_arrive_late() override { return real_->moves_can_arrive_late(); }
  std::uint32_t tick_count() override { return real_->tick_count(); }
  std::int16_t async_key_state(int virtual_key) override {
    return real_->async_key_state(virtual_key);
  }
  SystemResult<std::vector<IntRect>> monitors() override { return real_->monitors(); }
  SystemResult<IntRect> monitor_rect_near(IntPoint point) override {
    return real_->monitor_rect_near(point);
  }
  std::uint32_t send_input(std::span<const InputRecord> records) override {
    return real_->send_input(records);
  }
  std::uint32_t last_error() override { return real_->last_error(); }
  std::int32_t system_metric(int index) override { return real_->system_metric(index); }
  WindowHandle foreground_window() override { return real_->foreground_window(); }
  SystemResult<> post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) override {
    return real_->post_message(window, message, wparam, lparam);
  }
  bool mag_initialize() override { return real_->mag_initialize(); }
  bool mag_show_system_cursor(bool show) override { return real_->mag_show_system_cursor(show); }
  bool mag_uninitialize() override { return real_->mag_uninitialize(); }

 private:
  std::shared_ptr<InputSystem> real_;
  std::atomic<std::uint32_t> longest_wait_{0};
};

// The checks before the capture starts, each call answering as on a console's Default desktop.
TEST(Win32Input, TheCaptureDesktopIsTheActiveConsolesDefaultDesktop) {
  const std::shared_ptr<InputSystem> system = make_input_system();
  const SystemResult<std::uint32_t> session = system->process_session_id();
  ASSERT_TRUE(session) << session.error().text;
  if (*session != system->active_console_session())
    GTEST_SKIP() << "this process does not run in the active console session";
  const SystemResult<DesktopHandle> desktop =
      system->open_input_desktop(win32_values::desktop_capture_access);
  ASSERT_TRUE(desktop) << desktop.error().text;
  EXPECT_EQ(windows::desktop_kind(system->desktop_name(*desktop)), "Default");
  const SystemResult<DesktopHandle> own = system->thread_desktop();
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(windows::desktop_kind(system->desktop_name(*own)), "Default");
  const bool missing = lacks_uoi_io(*system, *desktop);
  const SystemResult<bool> receives = system->desktop_receives_input(*desktop);
  system->close_desktop(*desktop);
  if (missing) GTEST_SKIP() << uoi_io_missing;
  ASSERT_TRUE(receives) << receives.error().text;
  EXPECT_TRUE(*receives);
  EXPECT_EQ(windows::input_desktop_state(*system), "Default");

  WindowsCapture capture(system, "starting");
  capture.start();
  ASSERT_TRUE(
      eventually([&] { return capture.state().peek().kind != WorkerState::Kind::Starting; }));
  EXPECT_EQ(capture.state().peek().kind, WorkerState::Kind::Running)
      << capture.state().peek().reason;
  capture.stop();
}

TEST(Win32Input, TheWorkerRunsAndTheSystemsOwnInsertionsAreNotCaptured) {
  const auto answered = std::make_shared<WithInputDesktopAnswered>(make_input_system());
  const std::shared_ptr<InputSystem> system = answered;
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

  // Under Wine the capture's hook leaves inserted moves behind, so the insertion places the
  // cursor itself; Windows moves it past the hook.
  EXPECT_EQ(system->inserted_moves_need_cursor_placement(), base::testing::under_wine());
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
  // Idle, the worker is told of desktop switches and session changes rather than looking for
  // them: it waits past the 2 s it would otherwise check at.
  EXPECT_TRUE(eventually([&] { return answered->longest_wait() > 2000; }));

  base::async::WatchReceiver<WorkerState> states = capture.state();
  capture.stop();
  EXPECT_EQ(states.peek().reason, "Windows capture stopped.");
}

}  // namespace
}  // namespace quillmere::platform::windows_capture
