#pragma once
// Display hot-plug notifications: a hidden window on the thread "windows-display-notifications"
// hears display-mode changes and monitor arrivals and removals, and turns each burst of them into
// one notification 100 ms after the last. The thread, its window and the notifier are made once
// per process, on the first subscription, and live until the process ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/platform/windows/clipboard_api.hpp"

namespace quillmere::platform::windows::display_notifications {

inline constexpr std::uint32_t wm_displaychange = 0x007E;
inline constexpr std::uint32_t wm_devicechange = 0x0219;
inline constexpr std::uint32_t wm_timer = 0x0113;
inline constexpr std::uintptr_t dbt_devicearrival = 0x8000;
inline constexpr std::uintptr_t dbt_deviceremovecomplete = 0x8004;
inline constexpr std::uintptr_t debounce_timer = 1;
inline constexpr auto debounce = std::chrono::milliseconds(100);
inline constexpr std::u16string_view class_name = u"Quillmere.DisplayNotifications";

struct Message {
  WindowHandle window = 0;
  std::uint32_t id = 0;
  std::uintptr_t wparam = 0;
};

// The window calls of the notification thread, one primitive each.
class WindowApi {
 public:
  virtual ~WindowApi() = default;
  // GetModuleHandleW and RegisterClassW of a class whose procedure hands every message to
  // `procedure` before DefWindowProcW.
  virtual bool register_class(std::u16string_view name,
                              std::function<void(const Message&)> procedure) = 0;
  virtual WindowHandle create_window(std::u16string_view name) = 0;
  // RegisterDeviceNotificationW for monitor device interfaces.
  virtual bool register_monitor_notifications(WindowHandle window) = 0;
  virtual void unregister_monitor_notifications() = 0;
  virtual bool destroy_window(WindowHandle window) = 0;
  virtual bool set_timer(WindowHandle window, std::uintptr_t id,
                         std::chrono::milliseconds after) = 0;
  virtual bool kill_timer(WindowHandle window, std::uintptr_t id) = 0;
  virtual int get_message(Message& out) = 0;  // 1, 0 at WM_QUIT, -1 on failure
  virtual void dispatch(const Message& message) = 0;
  // Ends the message loop of the thread that made the window (WM_QUIT to it).
  virtual void post_quit() = 0;
  virtual std::uint32_t last_error() = 0;
  virtual std::string error_text(std::uint32_t code) = 0;
};

// This build's window calls: Win32 on Windows, a simulated window system elsewhere.
std::unique_ptr<WindowApi> make_window_api();

// The window procedure: arms the debounce timer on a change and signals when it fires.
void on_message(WindowApi& api, base::async::Watch<std::monostate>& notifier,
                const Message& message);

// A notifier and its notification thread. The process has one (`subscribe` below); tests make
// their own over a simulated window system, and theirs stops its thread when it goes.
class Notifications {
 public:
  explicit Notifications(std::shared_ptr<WindowApi> api) : api_(std::move(api)) {}
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // A receiver of the changes from now on, or the text of the one failed start.
  [[nodiscard]] Outcome<DisplayChanges> subscribe();
  int threads_started() const { return threads_started_; }
  // Keeps the thread running when this object goes (the process-wide one never goes).
  void detach() { detached_ = true; }

 private:
  [[nodiscard]] Outcome<> start();
  [[nodiscard]] Outcome<> run(const std::function<void(Outcome<>)>& report);

  std::shared_ptr<WindowApi> api_;
  base::async::Watch<std::monostate> notifier_{std::monostate{}};
  std::mutex start_mutex_;
  std::optional<Outcome<>> started_;
  std::thread thread_;
  int threads_started_ = 0;
  bool detached_ = false;
};

// The process-wide subscription.
[[nodiscard]] Outcome<DisplayChanges> subscribe();

// How many display changes the window has heard, counted at once rather than after the burst's
// debounce; nothing while the process-wide window does not listen (not started, or stopped).
std::optional<std::uint64_t> changes_heard();

// A window system of one thread's queue, whose time moves only when the test says so.
class SimulatedWindowApi : public WindowApi {
 public:
  // Named apart from the Win32 functions, whose names are macros where windows.h is included.
  enum class Call { WindowClass, Window, RegisterNotifications, Timer, NextMessage };
  void fail(Call call, std::uint32_t error) { failures_[static_cast<int>(call)] = error; }
  // Another part of the system sends the window a message.
  void post(std::uint32_t id, std::uintptr_t wparam = 0);
  // Moves the window system's time; due timers queue their WM_TIMER.
  void advance(std::chrono::milliseconds by);
  // Waits until the loop has taken every queued message and waits for more.
  void wait_idle();
  int windows() const;
  bool registered_for_monitors() const;

  bool register_class(std::u16string_view name,
                      std::function<void(const Message&)> procedure) override;
  WindowHandle create_window(std::u16string_view name) override;
  bool register_monitor_notifications(WindowHandle window) override;
  void unregister_monitor_notifications() override;
  bool destroy_window(WindowHandle window) override;
  bool set_timer(WindowHandle window, std::uintptr_t id, std::chrono::milliseconds after) override;
  bool kill_timer(WindowHandle window, std::uintptr_t id) override;
  int get_message(Message& out) override;
  void dispatch(const Message& message) override;
  void post_quit() override;
  std::uint32_t last_error() override;
  std::string error_text(std::uint32_t code) override;

 private:
  bool failing(Call call);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::uint32_t> failures_;
  std::deque<Message> queue_;
  std::function<void(const Message&)> procedure_;
  std::optional<std::chrono::milliseconds> timer_due_;
  std::chrono::milliseconds now_{0};
  WindowHandle window_ = 0;
  bool classes_registered_ = false;
  bool monitors_ = false;
  bool quit_ = false;
  bool waiting_ = false;
  bool dispatching_ = false;
  std::uint32_t last_error_ = 0;
};

}  // namespace quillmere::platform::windows::display_notifications
