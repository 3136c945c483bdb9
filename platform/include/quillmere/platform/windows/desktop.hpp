#pragma once
// The Windows desktop: the Desktop a Node runs on when it reaches the Windows desktop itself, in
// its two forms. The console Node (node kind user) inserts on the calling thread and draws its
// Portals with the in-process overlay. The session helper (node kind session helper) runs where
// the desktop that receives input changes under it (Default to Winlogon on locking and back), so
// it inserts on one input thread that moves to the input desktop before each insertion, touches
// the clipboard only while the input desktop is Default, and draws through the renderer
// supervisor. The Windows work itself sits in the input, clipboard, display, capture and toast
// parts; this puts them together.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quillmere/platform/desktop.hpp"
#include "quillmere/platform/input_system.hpp"
#include "quillmere/platform/portal_supervisor.hpp"
#include "quillmere/platform/windows/clipboard_api.hpp"
#include "quillmere/platform/windows/displays.hpp"
#include "quillmere/platform/windows/toast_system.hpp"
#include "quillmere/platform/windows_input.hpp"
#include "quillmere/platform/windows_portal_output.hpp"

namespace quillmere::platform::windows {

enum class WindowsNode : std::uint8_t { User, SessionHelper };
// "user" or "session helper"
std::string_view name(WindowsNode node);

// The system parts a Windows desktop works over; `windows_system` gives this build's.
struct WindowsSystem {
  std::shared_ptr<InputSystem> input;
  std::shared_ptr<ClipboardApi> clipboard;
  std::shared_ptr<DisplayConfigApi> displays;
  // Where the renderer supervisor of the session helper reads the console session.
  std::shared_ptr<SessionSource> session;
  // The console Node's in-process overlay.
  OverlayFactory overlay;
  std::shared_ptr<ToastApi> toasts;
  std::shared_ptr<UserSessionApi> user_session;
};
WindowsSystem windows_system();
// Where this build's renderer supervisor reads the console session.
std::shared_ptr<SessionSource> make_console_session(std::shared_ptr<InputSystem> input);

namespace desktop_texts {
inline constexpr std::string_view input_thread_name = "quillmere-input";
inline constexpr std::string_view session_detached =
    "Windows Node's session is no longer attached to the physical console";
inline constexpr std::string_view changed_during_input =
    "Windows changed the active console or desktop during input";
// The failures of the attachment, each with the system's text in place of {}.
inline constexpr std::string_view no_thread_desktop =
    "could not get the Windows input thread's desktop: {}";
inline constexpr std::string_view no_return_home =
    "could not return to the Windows Node's desktop: {}";
inline constexpr std::string_view input_desktop_not_opened =
    "could not open the active Windows desktop: {}";
inline constexpr std::string_view input_desktop_not_attached =
    "could not attach to the active Windows desktop: {}";
}  // namespace desktop_texts

// DESKTOP_READOBJECTS | DESKTOP_JOURNALPLAYBACK: what the input thread opens the input desktop
// with; DESKTOP_READOBJECTS alone for the Default-desktop test.
inline constexpr std::uint32_t input_thread_desktop_access = 0x21;
inline constexpr std::uint32_t desktop_read_access = 0x01;

// The name of the desktop that receives input, read through a fresh handle that is closed again;
// none when this process's session is not the active console session, the desktop does not
// receive input or its name cannot be read (or has no terminating zero).
std::optional<std::string> input_desktop_state(InputSystem& system);
// True only when the input desktop is named Default (ignoring ASCII case).
bool input_desktop_is_default(InputSystem& system);
// How the desktop logs name a desktop: "Default", "Winlogon", "other", or "unknown" when its
// name cannot be read or has no terminating zero within the 64 units read.
std::string_view desktop_kind(const SystemResult<std::u16string>& name);

// The session helper's input thread "quillmere-input": it runs the insertion jobs one at a time,
// in the order they were queued, each after moving itself to the desktop that receives input.
class InputThread {
 public:
  // Reads this process's session and starts the thread; fails with "could not identify the
  // Windows Node's session: {}" or "could not start the Windows input thread: {}".
  [[nodiscard]] static Outcome<std::shared_ptr<InputThread>> start(
      std::shared_ptr<InputSystem> system);
  // Closes the queue, joins the thread and closes the input desktop it still holds.
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  // Queues a job; false when the thread has ended.
  bool queue(InputJob job);

 private:
  explicit InputThread(std::shared_ptr<InputSystem> system, std::uint32_t session);
  // The loop; gives the input desktop it holds at the end.
  std::optional<DesktopHandle> run();

  std::shared_ptr<InputSystem> system_;
  std::uint32_t session_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<InputJob> jobs_;
  bool closed_ = false;
  std::optional<DesktopHandle> held_;  // set by the thread as it ends
  std::thread thread_;
};

// Moves the calling thread to the desktop that receives input: the attachment the input thread
// makes before each job. `home` is the desktop the thread started on (learnt on the first call,
// never closed); `attached` the input desktop it opened and moved to, if any.
struct InputDesktopSlots {
  std::optional<DesktopHandle> home;
  std::optional<DesktopHandle> attached;
};
[[nodiscard]] Outcome<> attach_to_input_desktop(InputSystem& system, std::uint32_t session,
                                                InputDesktopSlots& slots);

// The clipboard of a Windows desktop. The session helper's touches the clipboard only while the
// input desktop is Default: elsewhere reads answer none and writes fail.
class WindowsClipboard final : public ClipboardBackend {
 public:
  WindowsClipboard(std::shared_ptr<ClipboardApi> api, std::shared_ptr<InputSystem> input,
                   bool requires_default_desktop)
      : api_(std::move(api)),
        input_(std::move(input)),
        requires_default_desktop_(requires_default_desktop) {}
  std::optional<std::uint64_t> change_count() override;
  std::optional<domain::ClipboardCopy> read() override;
  [[nodiscard]] Outcome<> write(const domain::ClipboardCopy& copy) override;
  [[nodiscard]] Outcome<> clear() override;

 private:
  bool refused();

  std::shared_ptr<ClipboardApi> api_;
  std::shared_ptr<InputSystem> input_;
  bool requires_default_desktop_;
};

class WindowsDesktop final : public Desktop {
 public:
  // The session helper's desktop, made once at the helper's start: it starts the renderer
  // supervisor and goes on without one (after a warning) when that fails.
  static std::shared_ptr<WindowsDesktop> session_helper(WindowsSystem system);
  // The console Node's desktop.
  static std::shared_ptr<WindowsDesktop> user(WindowsSystem system);

  // "WindowsDesktop { node: user }"
  std::string describe() const override;
  // Session helper: starts a new input thread each time.
  [[nodiscard]] Outcome<DesktopParts> start() override;
  Capture capture() override;
  bool accepts_insertion() const override { return true; }
  base::async::WatchReceiver<bool> watch_state() const override;
  // The join toast: shown on a thread of its own (user), or by a toast helper process started
  // in the console user's session (session helper); never waits for the toast.
  [[nodiscard]] Outcome<> notify_join(const JoinNotice& notice) override;
  // The update toast: waits for it (user), or for its helper process, at most 4000 ms (session
  // helper).
  [[nodiscard]] Outcome<> notify_update(const UpdateNotice& notice) override;

  WindowsNode node() const { return node_; }
  bool supervised() const { return supervisor_ != nullptr; }

 private:
  WindowsDesktop(WindowsNode node, WindowsSystem system,
                 std::shared_ptr<SupervisorHandle> supervisor)
      : node_(node), system_(std::move(system)), supervisor_(std::move(supervisor)) {}

  WindowsNode node_;
  WindowsSystem system_;
  std::shared_ptr<SupervisorHandle> supervisor_;
};

// This build's Windows desktop of the node kind over `windows_system()`; only the Windows build
// has one, elsewhere this answers "this build has no platform desktop back-ends; ...".
[[nodiscard]] Outcome<std::shared_ptr<Desktop>> platform_desktop(WindowsNode node);

}  // namespace quillmere::platform::windows

namespace quillmere::platform {

// The one choice of the desktop a process of this program drives. The console Node's: with the
// Node configuration's `use_platform_backends` the Windows desktop of the user's own session
// (node kind user, no renderer supervisor), which only the Windows build has ("this build has no
// platform desktop back-ends; ..." elsewhere); without it the in-memory desktop, whose capture
// says that it captures nothing.
[[nodiscard]] Outcome<std::shared_ptr<Desktop>> create_desktop(bool use_platform_backends);
// The session helper's: the Windows desktop of node kind session helper, made once at the
// helper's start; the same refusal where the build has no Windows desktop.
[[nodiscard]] Outcome<std::shared_ptr<Desktop>> create_session_helper_desktop();

}  // namespace quillmere::platform
