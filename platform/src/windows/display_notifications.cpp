// Display-change notifications from a hidden window, debounced to one per burst.

#include "quillmere/platform/windows/display_notifications.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows/displays.hpp"

namespace quillmere::platform::windows {
namespace display_notifications {
namespace {

constexpr std::string_view target = "quillmere_platform::displays::ccd::notifications";

std::atomic<std::uint64_t> changes{0};
std::atomic<bool> listening{false};

std::string failure_of(WindowApi& api) {
  const std::uint32_t code = api.last_error();
  return fmt::format("{} (os error {})", api.error_text(code), code);
}

}  // namespace

void on_message(WindowApi& api, base::async::Watch<std::monostate>& notifier,
                const Message& message) {
  const bool change =
      message.id == wm_displaychange ||
      (message.id == wm_devicechange &&
       (message.wparam == dbt_devicearrival || message.wparam == dbt_deviceremovecomplete));
  if (change) {
    // Counted before anything else, so that what was read about the displays before it is not
    // taken as current after it.
    changes.fetch_add(1, std::memory_order_acq_rel);
    // Arming the timer again restarts it, so a burst ends in one notification.
    if (!api.set_timer(message.window, debounce_timer, debounce)) notifier.set(std::monostate{});
    return;
  }
  if (message.id == wm_timer && message.wparam == debounce_timer) {
    (void)api.kill_timer(message.window, debounce_timer);
    notifier.set(std::monostate{});
  }
}

Notifications::~Notifications() {
  if (!thread_.joinable()) return;
  if (detached_) {
    thread_.detach();
    return;
  }
  api_->post_quit();
  thread_.join();
}

Outcome<DisplayChanges> Notifications::subscribe() {
  std::lock_guard lock(start_mutex_);
  if (!started_) started_ = start();
  if (!*started_) return std::unexpected(started_->error());
  return notifier_.subscribe();
}

Outcome<> Notifications::start() {
  auto promise = std::make_shared<std::promise<Outcome<>>>();
  auto ready = promise->get_future();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto report = [promise, reported](Outcome<> outcome) {
    if (!reported->exchange(true)) promise->set_value(std::move(outcome));
  };
  try {
    thread_ = std::thread([this, report] {
      auto ended = run(report);
      if (!ended) {
        // Logged before the start is reported, so the failure is on record when subscribe returns.
        base::log::warn(target, "Windows display notification window stopped",
                        {base::log::field("message", "Windows display notification window stopped"),
                         base::log::field("error", ended.error())});
        report(std::unexpected(ended.error()));
      }
      report(std::unexpected(std::string("receiving on a closed channel")));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  ++threads_started_;
  return ready.get();
}

Outcome<> Notifications::run(const std::function<void(Outcome<>)>& report) {
  if (!api_->register_class(class_name,
                            [this](const Message& m) { on_message(*api_, notifier_, m); }))
    return std::unexpected(failure_of(*api_));
  const WindowHandle window = api_->create_window(class_name);
  if (window == 0) return std::unexpected(failure_of(*api_));
  const bool monitors = api_->register_monitor_notifications(window);
  if (!monitors) {
    const std::string error = failure_of(*api_);
    base::log::warn(
        target, "could not register for Windows monitor hot-plug notifications",
        {base::log::field("message",
                          "could not register for Windows monitor hot-plug notifications"),
         base::log::field("error", error)});
  }
  report({});
  Outcome<> result;
  Message message;
  for (;;) {
    const int got = api_->get_message(message);
    if (got == 0) break;
    if (got < 0) {
      result = std::unexpected(failure_of(*api_));
      break;
    }
    api_->dispatch(message);
  }
  if (detached_) listening.store(false, std::memory_order_release);
  if (monitors) api_->unregister_monitor_notifications();
  (void)api_->destroy_window(window);
  return result;
}

Outcome<DisplayChanges> subscribe() {
  // Made once and never destroyed: the thread lives as long as the process.
  static Notifications* process = [] {
    auto* n = new Notifications(std::shared_ptr<WindowApi>(make_window_api()));
    n->detach();
    return n;
  }();
  Outcome<DisplayChanges> subscribed = process->subscribe();
  if (subscribed) listening.store(true, std::memory_order_release);
  return subscribed;
}

std::optional<std::uint64_t> changes_heard() {
  if (!listening.load(std::memory_order_acquire)) return std::nullopt;
  return changes.load(std::memory_order_acquire);
}

}  // namespace display_notifications

Outcome<std::optional<DisplayChanges>> WindowsDisplays::watch() {
  auto changes = display_notifications::subscribe();
  if (!changes) return std::unexpected(changes.error());
  return std::optional<DisplayChanges>(std::move(*changes));
}

}  // namespace quillmere::platform::windows
