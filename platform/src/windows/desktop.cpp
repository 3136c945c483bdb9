// The Windows desktop: its input thread and desktop attachment, the clipboard's Default-desktop
// gate, and the parts it hands out.

#include "quillmere/platform/windows/desktop.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <system_error>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/platform/windows/clipboard.hpp"
#include "quillmere/platform/windows/toast.hpp"
#include "quillmere/platform/windows_capture/worker.hpp"
#include "quillmere/renderer/window_system.hpp"
#include "windows/text.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr std::string_view target = "quillmere_platform::windows";

std::string with_error(std::string_view text, const SystemError& error) {
  return fmt::format(fmt::runtime(text), error.text);
}

bool receives_input(InputSystem& system, DesktopHandle desktop) {
  return desktop_receives_input(system, desktop);
}

// The name up to its terminating zero; none without one.
std::optional<std::u16string_view> terminated(const std::u16string& units) {
  const std::size_t end = units.find(u'\0');
  if (end == std::u16string::npos) return std::nullopt;
  return std::u16string_view(units).substr(0, end);
}

void log_thread_desktop(InputSystem& system, DesktopHandle desktop) {
  base::log::debug(target, "Windows input thread desktop",
                   {base::log::field("desktop", desktop_kind(system.desktop_name(desktop)))});
}

}  // namespace

std::string_view name(WindowsNode node) {
  return node == WindowsNode::User ? "user" : "session helper";
}

std::string_view desktop_kind(const SystemResult<std::u16string>& name) {
  if (!name) return "unknown";
  const std::optional<std::u16string_view> units = terminated(*name);
  if (!units) return "unknown";
  const std::string lower = ascii_lower(desktop_name_text(*units));
  if (lower == "default") return "Default";
  if (lower == "winlogon") return "Winlogon";
  return "other";
}

std::optional<std::string> input_desktop_state(InputSystem& system) {
  const SystemResult<std::uint32_t> session = system.process_session_id();
  if (!session || *session != system.active_console_session()) return std::nullopt;
  const SystemResult<DesktopHandle> desktop = system.open_input_desktop(desktop_read_access);
  if (!desktop) return std::nullopt;
  std::optional<std::string> answer;
  if (receives_input(system, *desktop) && *session == system.active_console_session()) {
    const SystemResult<std::u16string> name = system.desktop_name(*desktop);
    if (name) {
      if (const auto units = terminated(*name)) answer = desktop_name_text(*units);
    }
  }
  system.close_desktop(*desktop);
  return answer;
}

bool input_desktop_is_default(InputSystem& system) {
  const std::optional<std::string> name = input_desktop_state(system);
  return name && ascii_lower(*name) == "default";
}

// ---- the attachment

Outcome<> attach_to_input_desktop(InputSystem& system, std::uint32_t session,
                                  InputDesktopSlots& slots) {
  if (session != system.active_console_session())
    return std::unexpected(std::string(desktop_texts::session_detached));
  if (slots.attached && receives_input(system, *slots.attached)) return {};
  if (!slots.home) {
    const SystemResult<DesktopHandle> home = system.thread_desktop();
    if (!home) return std::unexpected(with_error(desktop_texts::no_thread_desktop, home.error()));
    slots.home = *home;
    log_thread_desktop(system, *home);
  }
  if (receives_input(system, *slots.home)) {
    if (!slots.attached) return {};
    if (SystemResult<> back = system.set_thread_desktop(*slots.home); !back)
      return std::unexpected(with_error(desktop_texts::no_return_home, back.error()));
    system.close_desktop(*slots.attached);
    slots.attached.reset();
  } else {
    const SystemResult<DesktopHandle> opened =
        system.open_input_desktop(input_thread_desktop_access);
    if (!opened)
      return std::unexpected(with_error(desktop_texts::input_desktop_not_opened, opened.error()));
    if (SystemResult<> moved = system.set_thread_desktop(*opened); !moved) {
      system.close_desktop(*opened);
      return std::unexpected(with_error(desktop_texts::input_desktop_not_attached, moved.error()));
    }
    if (slots.attached) system.close_desktop(*slots.attached);
    slots.attached = *opened;
  }
  const SystemResult<DesktopHandle> now = system.thread_desktop();
  if (session == system.active_console_session() && now && receives_input(system, *now)) {
    log_thread_desktop(system, *now);
    return {};
  }
  return std::unexpected(std::string(desktop_texts::changed_during_input));
}

// ---- the input thread

InputThread::InputThread(std::shared_ptr<InputSystem> system, std::uint32_t session)
    : system_(std::move(system)), session_(session) {}

Outcome<std::shared_ptr<InputThread>> InputThread::start(std::shared_ptr<InputSystem> system) {
  const SystemResult<std::uint32_t> session = system->process_session_id();
  if (!session) return std::unexpected(texts::unknown_session(session.error().text));
  std::shared_ptr<InputThread> thread(new InputThread(std::move(system), *session));
  try {
    thread->thread_ = std::thread([t = thread.get()] {
      std::optional<DesktopHandle> held = t->run();
      std::lock_guard lock(t->mutex_);
      t->held_ = held;
    });
  } catch (const std::system_error& e) {
    return std::unexpected(texts::input_thread_not_started(e.code().message()));
  }
  return thread;
}

InputThread::~InputThread() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    jobs_.clear();  // a job dropped unanswered tells its caller the thread stopped
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (held_) system_->close_desktop(*held_);
}

bool InputThread::queue(InputJob job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::optional<DesktopHandle> InputThread::run() {
  pthread_setname_np(pthread_self(), std::string(desktop_texts::input_thread_name).c_str());
  system_->set_thread_name(u"quillmere-input");
  InputDesktopSlots slots;
  try {
    for (;;) {
      InputJob job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(attach_to_input_desktop(*system_, session_, slots));
    }
  } catch (const std::exception& e) {
    base::log::error(target, "Windows input thread failed", {base::log::field("error", e.what())});
  } catch (...) {
    base::log::error(target, "Windows input thread failed");
  }
  // Whatever is still queued is dropped unanswered, and nothing more is taken.
  std::lock_guard lock(mutex_);
  closed_ = true;
  jobs_.clear();
  return slots.attached;
}

// ---- the clipboard

bool WindowsClipboard::refused() {
  return requires_default_desktop_ && !input_desktop_is_default(*input_);
}

std::optional<std::uint64_t> WindowsClipboard::change_count() {
  if (refused()) return std::nullopt;
  return clipboard_change_count(*api_);
}

std::optional<domain::ClipboardCopy> WindowsClipboard::read() {
  if (refused()) return std::nullopt;
  auto copy = read_clipboard(*api_);
  if (!copy) {
    base::log::warn(target, texts::clipboard_unreadable,
                    {base::log::field("error", copy.error().text())});
    return std::nullopt;
  }
  return std::move(*copy);
}

Outcome<> WindowsClipboard::write(const domain::ClipboardCopy& copy) {
  if (refused()) return std::unexpected(std::string(texts::clipboard_needs_default_desktop));
  if (auto written = write_clipboard(*api_, copy); !written)
    return std::unexpected(written.error().text());
  return {};
}

Outcome<> WindowsClipboard::clear() {
  if (refused()) return std::unexpected(std::string(texts::clipboard_needs_default_desktop));
  if (auto cleared = clear_clipboard(*api_); !cleared)
    return std::unexpected(cleared.error().text());
  return {};
}

// ---- the desktop

WindowsSystem windows_system() {
  WindowsSystem system;
  system.input = make_input_system();
  system.clipboard = make_clipboard_api();
  system.displays = make_display_config_api();
  system.session = make_console_session(system.input);
  system.overlay = system_overlay();
  system.toasts = make_toast_api();
  system.user_session = make_user_session_api();
  return system;
}

std::shared_ptr<WindowsDesktop> WindowsDesktop::session_helper(WindowsSystem system) {
  auto supervisor = supervise_portal_renderer(system.session);
  return std::shared_ptr<WindowsDesktop>(
      new WindowsDesktop(WindowsNode::SessionHelper, std::move(system), std::move(supervisor)));
}

std::shared_ptr<WindowsDesktop> WindowsDesktop::user(WindowsSystem system) {
  return std::shared_ptr<WindowsDesktop>(
      new WindowsDesktop(WindowsNode::User, std::move(system), nullptr));
}

std::string WindowsDesktop::describe() const {
  return fmt::format("WindowsDesktop {{ node: {} }}", name(node_));
}

Outcome<DesktopParts> WindowsDesktop::start() {
  const bool helper = node_ == WindowsNode::SessionHelper;
  std::shared_ptr<WindowsInput> input;
  if (helper) {
    auto thread = InputThread::start(system_.input);
    if (!thread) return std::unexpected(std::move(thread.error()));
    // The input holds the thread: releasing the last reference to it ends and joins the thread.
    input = WindowsInput::threaded(system_.input, [thread = std::move(*thread)](InputJob job) {
      return thread->queue(std::move(job));
    });
  } else {
    input = WindowsInput::direct(system_.input);
  }
  DesktopParts parts;
  parts.input = std::move(input);
  parts.clipboard = std::make_shared<WindowsClipboard>(system_.clipboard, system_.input, helper);
  parts.displays = std::make_shared<WindowsDisplays>(system_.displays);
  parts.portal_output =
      helper ? supervised_portal_output(supervisor_) : in_process_portal_output(system_.overlay);
  parts.pushes_display_changes = helper;
  return parts;
}

Capture WindowsDesktop::capture() { return windows_capture::windows_capture(system_.input); }

base::async::WatchReceiver<bool> WindowsDesktop::watch_state() const {
  return DesktopStateCell::always_true();
}

Outcome<> WindowsDesktop::notify_join(const JoinNotice& notice) {
  if (node_ == WindowsNode::User) return windows_notify::notify_join_here(system_.toasts, notice);
  return windows_notify::notify_join_as_user(*system_.user_session, notice);
}

Outcome<> WindowsDesktop::notify_update(const UpdateNotice& notice) {
  if (node_ == WindowsNode::User) return windows_notify::notify_update_here(system_.toasts, notice);
  return windows_notify::notify_update_as_user(*system_.user_session, notice);
}

}  // namespace quillmere::platform::windows

namespace quillmere::platform {

Outcome<std::shared_ptr<Desktop>> create_desktop(bool use_platform_backends) {
  if (use_platform_backends) return windows::platform_desktop(windows::WindowsNode::User);
  auto desktop = std::make_shared<MockDesktop>();
  // Whole Groups of console Nodes on one machine are tried with Nodes that take part in the Input
  // lease as a capturing Node would; QUILLMERE_SIMULATED_CAPTURE lets the in-memory desktop's
  // capture say that it runs (it still captures nothing real). Without it the capture tells the
  // truth.
  const char* simulated = std::getenv("QUILLMERE_SIMULATED_CAPTURE");
  if (!simulated || !*simulated) desktop->set_capture_mode(MockCaptureMode::NoBackEnd);
  return desktop;
}

Outcome<std::shared_ptr<Desktop>> create_session_helper_desktop() {
  return windows::platform_desktop(windows::WindowsNode::SessionHelper);
}

}  // namespace quillmere::platform
