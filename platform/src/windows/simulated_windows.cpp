// The simulated window system of the display notifications: one window, one queue, one timer,
// and a time that moves only when the test moves it.

#include "quillmere/platform/windows/display_notifications.hpp"

namespace quillmere::platform::windows::display_notifications {

bool SimulatedWindowApi::failing(Call call) {
  auto it = failures_.find(static_cast<int>(call));
  if (it == failures_.end()) return false;
  last_error_ = it->second;
  return true;
}

void SimulatedWindowApi::post(std::uint32_t id, std::uintptr_t wparam) {
  std::lock_guard lock(mutex_);
  queue_.push_back({window_, id, wparam});
  changed_.notify_all();
}

void SimulatedWindowApi::advance(std::chrono::milliseconds by) {
  std::unique_lock lock(mutex_);
  const auto end = now_ + by;
  // Step to each due timer in turn, so a timer armed by a dispatched message counts from then.
  while (timer_due_ && *timer_due_ <= end) {
    now_ = *timer_due_;
    timer_due_ = now_ + debounce;  // a Windows timer repeats until it is killed
    queue_.push_back({window_, wm_timer, debounce_timer});
    changed_.notify_all();
    changed_.wait(lock, [&] { return queue_.empty() && waiting_ && !dispatching_; });
  }
  now_ = end;
}

void SimulatedWindowApi::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && waiting_ && !dispatching_; });
}

int SimulatedWindowApi::windows() const {
  std::lock_guard lock(mutex_);
  return window_ != 0 ? 1 : 0;
}

bool SimulatedWindowApi::registered_for_monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

bool SimulatedWindowApi::register_class(std::u16string_view,
                                        std::function<void(const Message&)> procedure) {
  std::lock_guard lock(mutex_);
  if (failing(Call::WindowClass)) return false;
  if (classes_registered_) {
    last_error_ = 1410;  // ERROR_CLASS_ALREADY_EXISTS
    return false;
  }
  classes_registered_ = true;
  procedure_ = std::move(procedure);
  return true;
}

WindowHandle SimulatedWindowApi::create_window(std::u16string_view) {
  std::lock_guard lock(mutex_);
  if (failing(Call::Window)) return 0;
  window_ = 0x500;
  return window_;
}

bool SimulatedWindowApi::register_monitor_notifications(WindowHandle) {
  std::lock_guard lock(mutex_);
  if (failing(Call::RegisterNotifications)) return false;
  monitors_ = true;
  return true;
}

void SimulatedWindowApi::unregister_monitor_notifications() {
  std::lock_guard lock(mutex_);
  monitors_ = false;
}

bool SimulatedWindowApi::destroy_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  if (window != window_ || window == 0) return false;
  window_ = 0;
  changed_.notify_all();
  return true;
}

bool SimulatedWindowApi::set_timer(WindowHandle, std::uintptr_t, std::chrono::milliseconds after) {
  std::lock_guard lock(mutex_);
  if (failing(Call::Timer)) return false;
  timer_due_ = now_ + after;
  return true;
}

bool SimulatedWindowApi::kill_timer(WindowHandle, std::uintptr_t) {
  std::lock_guard lock(mutex_);
  timer_due_.reset();
  return true;
}

int SimulatedWindowApi::get_message(Message& out) {
  std::unique_lock lock(mutex_);
  dispatching_ = false;
  waiting_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] {
    return quit_ || !queue_.empty() || failures_.contains(static_cast<int>(Call::NextMessage));
  });
  waiting_ = false;
  if (failing(Call::NextMessage)) return -1;
  if (!queue_.empty()) {
    out = queue_.front();
    queue_.pop_front();
    dispatching_ = true;
    return 1;
  }
  return 0;
}

void SimulatedWindowApi::dispatch(const Message& message) {
  std::function<void(const Message&)> procedure;
  {
    std::lock_guard lock(mutex_);
    procedure = procedure_;
  }
  if (procedure) procedure(message);
}

void SimulatedWindowApi::post_quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  changed_.notify_all();
}

std::uint32_t SimulatedWindowApi::last_error() {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::string SimulatedWindowApi::error_text(std::uint32_t code) {
  return code == 5 ? "Access is denied." : "The operation failed.";
}

}  // namespace quillmere::platform::windows::display_notifications
