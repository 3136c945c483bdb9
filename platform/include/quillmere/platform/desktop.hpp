#pragma once
// The Desktop: the one interface through which a Node reaches the interactive desktop of its PC.
// Starting it hands back the parts the Node's tasks share (input insertion, clipboard, Portal
// output and, where the desktop has them, displays); capture is obtained apart from them, one
// Capture per start. Every part may be called from any thread; the asynchronous operations
// (a capture start, grab, release, suppress, own_displays, next_event) suspend the calling task,
// the others return when their work is done. Failures are texts handed back to the caller.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/record.hpp"
#include "quillmere/domain/clipboard.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/pointer_motion.hpp"
#include "quillmere/platform/desktop_state.hpp"
#include "quillmere/platform/notices.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::platform {

using protocol::messages::MouseButton;
using protocol::messages::PointerAction;
using protocol::portal_messages::CrossingStrip;
using protocol::portal_messages::PortalFailure;
using protocol::portal_messages::PortalLayer;
using protocol::portal_messages::PortalProgram;

// How the capture walks the pointer: System, Held, or Planned with a HopPlan.
using OwnDisplaysMode = domain::PointerMode;

// An operation's failure text, or its result.
template <class T = void>
using Outcome = std::expected<T, std::string>;

class MockDesktop;

// ---- input

// One entry of the entered-screen list: the Screen entered and the position it was entered at.
struct EnteredScreen {
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const EnteredScreen&) const = default;
};

// A key code of the key table and whether the key went down.
struct KeyInsertion {
  std::uint16_t key = 0;
  bool pressed = false;
  bool operator==(const KeyInsertion&) const = default;
};

// A pointer position inserted on a Screen (Layout millimetres) and what happens there.
struct PointerInsertion {
  domain::Screen screen;
  double x = 0.0;
  double y = 0.0;
  PointerAction action;
  bool operator==(const PointerInsertion&) const = default;
};

// Insertion, cursor, keyboard layout and the Node's Focus bookkeeping. The bookkeeping group
// (current_screen to set_pointer_position, entered_screens) keeps plain values under the back-end's
// own lock and touches neither the desktop nor a link; the recorder group answers empty, zero or
// nothing except in the in-memory back-end.
class InputBackend {
 public:
  virtual ~InputBackend() = default;

  // Id of the Screen the pointer was last placed on, empty when none.
  virtual std::string current_screen() const = 0;
  virtual domain::Point pointer_position() const = 0;
  virtual bool has_focus() const = 0;
  // Appends to the entered list and makes the Screen and position current.
  virtual void enter_screen(std::string screen, double x, double y) = 0;
  virtual void set_focus(bool focus) = 0;
  virtual void set_pointer_position(double x, double y) = 0;
  virtual void set_cursor_visible(bool visible) = 0;
  virtual bool cursor_hidden() const = 0;
  // Oldest first.
  virtual std::vector<EnteredScreen> entered_screens() const = 0;
  [[nodiscard]] virtual Outcome<> inject_key(std::uint16_t key, bool pressed) = 0;
  virtual std::vector<KeyInsertion> inserted_keys() const = 0;
  virtual void switch_layout() = 0;
  virtual std::uint64_t layout_switch_count() const = 0;
  [[nodiscard]] virtual Outcome<> inject_pointer(const domain::Screen& screen, double x, double y,
                                                 const PointerAction& action) = 0;
  [[nodiscard]] virtual Outcome<> release_button(MouseButton button) = 0;
  // Moves the pointer by the step and lets the system carry it over a display edge; true only
  // when it then lies on the target's display at (x, y).
  virtual bool cross_screen_edge(const domain::Screen& target, double x, double y,
                                 std::int32_t step_x, std::int32_t step_y) = 0;
  virtual std::vector<PointerInsertion> inserted_pointers() const = 0;
  virtual std::vector<MouseButton> released_buttons() const = 0;
  virtual void fail_pointer_insertions(std::uint32_t count) = 0;
  virtual void fail_key_insertions(std::uint32_t count) = 0;
  virtual std::vector<PointerInsertion> rejected_pointers() const = 0;
  virtual std::vector<KeyInsertion> rejected_keys() const = 0;
};

// ---- clipboard

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // A counter that changes whenever the clipboard changes; none when the desktop cannot tell.
  virtual std::optional<std::uint64_t> change_count() = 0;
  virtual std::optional<domain::ClipboardCopy> read() = 0;
  [[nodiscard]] virtual Outcome<> write(const domain::ClipboardCopy& copy) = 0;
  [[nodiscard]] virtual Outcome<> clear() = 0;
};

// ---- displays

// The request to move one system display against another: `screen` goes on `side` of
// `neighbour`, at `offset` pixels along that side from the neighbour's origin.
struct DisplayPlacement {
  std::string screen;
  std::string neighbour;
  domain::Edge side = domain::Edge::Left;
  double offset = 0.0;
  bool operator==(const DisplayPlacement&) const = default;
};
constexpr auto describe(base::record::Tag<DisplayPlacement>) {
  return base::record::fields<DisplayPlacement>(
      "DisplayPlacement", base::record::required("screen", &DisplayPlacement::screen),
      base::record::required("neighbour", &DisplayPlacement::neighbour),
      base::record::required("side", &DisplayPlacement::side),
      base::record::required("offset", &DisplayPlacement::offset));
}

// A display-change notice carries no value; a holder reads the new arrangement itself.
using DisplayChanges = base::async::WatchReceiver<std::monostate>;

// What apply_and_read_back gives when the read succeeded: the Screens, and the apply's failure
// text when the apply failed.
struct AppliedArrangement {
  std::vector<domain::Screen> screens;
  std::optional<std::string> apply_error;
  bool operator==(const AppliedArrangement&) const = default;
};

class Displays {
 public:
  virtual ~Displays() = default;
  virtual std::string describe() const = 0;
  // This Node's Screens built from the system's displays.
  [[nodiscard]] virtual Outcome<std::vector<domain::Screen>> read(std::string_view node_id) = 0;
  // A receiver of display-change notices; none when changes reach the Node another way.
  [[nodiscard]] virtual Outcome<std::optional<DisplayChanges>> watch() = 0;
  [[nodiscard]] virtual Outcome<> apply(std::string_view node_id,
                                        const DisplayPlacement& placement) = 0;
  // apply, then read whatever apply gave.
  [[nodiscard]] Outcome<AppliedArrangement> apply_and_read_back(std::string_view node_id,
                                                                const DisplayPlacement& placement);
};

// The two failures of apply_and_read_back: the read failed after a good apply, or both failed.
std::string read_back_failure(std::string_view read_error);
std::string apply_and_read_failure(std::string_view apply_error, std::string_view read_error);

// ---- capture

enum class Accessibility : std::uint8_t { Granted = 0, Missing = 1, Unknown = 2, NotRequired = 3 };
constexpr auto describe(base::record::Tag<Accessibility>) {
  return base::record::enumeration<Accessibility>(
      base::record::unit("Granted", Accessibility::Granted),
      base::record::unit("Missing", Accessibility::Missing),
      base::record::unit("Unknown", Accessibility::Unknown),
      base::record::unit("NotRequired", Accessibility::NotRequired));
}
// "granted", "missing", "unknown", "not_required"
std::string_view status_name(Accessibility accessibility);

struct CaptureState {
  Accessibility accessibility = Accessibility::Unknown;
  std::optional<std::string> unavailable;  // why capture does not run; absent while it runs
  bool operator==(const CaptureState&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureState>) {
  return base::record::fields<CaptureState>(
      "CaptureState", base::record::required("accessibility", &CaptureState::accessibility),
      base::record::optional("unavailable", &CaptureState::unavailable));
}

// Where the pointer is given back when capture is released (Layout millimetres on the Screen).
struct ReleasePlace {
  domain::Screen screen;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const ReleasePlace&) const = default;
};
constexpr auto describe(base::record::Tag<ReleasePlace>) {
  return base::record::fields<ReleasePlace>(
      "ReleasePlace", base::record::required("screen", &ReleasePlace::screen),
      base::record::required("x", &ReleasePlace::x), base::record::required("y", &ReleasePlace::y));
}

// Captured input: pointer motion (desktop pixels, with the monitor the position lies on), a Hop
// the capture's Layout walk produced, a button or wheel action, or a key with the modifier bits
// (1 Control, 2 Shift, 4 Alt, 8 Meta).
namespace captured {
struct Motion {
  domain::Point position;
  domain::Point delta;
  domain::DesktopRect display;
  bool operator==(const Motion&) const = default;
};
constexpr auto describe(base::record::Tag<Motion>) {
  return base::record::fields<Motion>("Motion",
                                      base::record::required("position", &Motion::position),
                                      base::record::required("delta", &Motion::delta),
                                      base::record::required("display", &Motion::display));
}
struct Hop {
  domain::Point position;
  domain::Point delta;
  domain::DesktopRect display;
  domain::PlannedHop hop;
  bool operator==(const Hop&) const = default;
};
constexpr auto describe(base::record::Tag<Hop>) {
  return base::record::fields<Hop>("Hop", base::record::required("position", &Hop::position),
                                   base::record::required("delta", &Hop::delta),
                                   base::record::required("display", &Hop::display),
                                   base::record::required("hop", &Hop::hop));
}
struct Action {
  PointerAction action;
  bool operator==(const Action&) const = default;
};
constexpr auto describe(base::record::Tag<Action>) {
  return base::record::fields<Action>("Action", base::record::required("action", &Action::action));
}
struct Key {
  std::uint16_t key = 0;
  bool pressed = false;
  std::uint32_t modifiers = 0;
  bool operator==(const Key&) const = default;
};
constexpr auto describe(base::record::Tag<Key>) {
  return base::record::fields<Key>("Key", base::record::required("key", &Key::key),
                                   base::record::required("pressed", &Key::pressed),
                                   base::record::required("modifiers", &Key::modifiers));
}
}  // namespace captured
using CapturedEvent =
    std::variant<captured::Motion, captured::Hop, captured::Action, captured::Key>;

// One captured input and the instant it was captured.
struct CapturedInput {
  CapturedEvent event;
  base::clock::TimePoint at;
  bool operator==(const CapturedInput&) const = default;
};

// A running capture of the local keyboard and pointer.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // Takes the pointer (holds local input for another Node).
  virtual asio::awaitable<bool> grab() = 0;
  // Hands the pointer back, placing it when a place is given.
  virtual asio::awaitable<bool> release(std::optional<ReleasePlace> place) = 0;
  // Swallows (true) or passes the captured input.
  virtual asio::awaitable<bool> suppress(bool on) = 0;
  virtual asio::awaitable<bool> own_displays(OwnDisplaysMode mode) = 0;
  virtual CaptureState state() const = 0;
  // True when the capture comes back by itself after it was lost; false when the Node must make
  // a new Capture through Desktop::capture.
  virtual bool recovers() const = 0;
  // True for a capture that may start running later by itself while the Node holds it (the
  // service's relay, once a session helper attaches); the Node then looks at its state until it
  // runs. A capture that cannot run on its own (the in-memory desktop's) is never looked at.
  virtual bool starts_later() const { return false; }
  // The next captured input; none when the stream of input ended. Cancelling the wait loses
  // nothing.
  virtual asio::awaitable<std::optional<CapturedInput>> next_event() = 0;
  // The capture's pointer position in physical pixels, when it knows one.
  virtual std::optional<domain::Point> cursor_position() const = 0;
};

struct StartedCapture {
  std::unique_ptr<CaptureSession> session;
  CaptureState state;
};

// A one-shot capture start: awaiting it starts the capture and gives the session. It does not
// fail: a capture that cannot run says why in its state's `unavailable`.
using Capture = asio::awaitable<StartedCapture>;

// ---- Portal output

// Where Portal drawing leaves the Node. None of the four waits for the renderer.
class PortalOutput {
 public:
  virtual ~PortalOutput() = default;
  virtual void program(const PortalProgram& program) = 0;
  // The layers to show now; they replace what was drawn before.
  virtual void draw(const std::vector<PortalLayer>& layers) = 0;
  // The failures gathered since the last call, oldest first.
  virtual std::vector<PortalFailure> take_failures() = 0;
  virtual void crossings(const std::vector<CrossingStrip>& strips) = 0;
};

// The output used where no renderer could be started: it ignores everything and never fails.
class NoopPortalOutput final : public PortalOutput {
 public:
  void program(const PortalProgram&) override {}
  void draw(const std::vector<PortalLayer>&) override {}
  std::vector<PortalFailure> take_failures() override { return {}; }
  void crossings(const std::vector<CrossingStrip>&) override {}
};

// ---- the desktop

struct DesktopParts {
  std::shared_ptr<InputBackend> input;
  std::shared_ptr<ClipboardBackend> clipboard;
  std::shared_ptr<PortalOutput> portal_output;
  std::shared_ptr<Displays> displays;  // may be null
  // True when display changes reach the Node as desktop events, so it starts no watch of its own.
  bool pushes_display_changes = false;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // A debug text for logs.
  virtual std::string describe() const = 0;
  // Once per Node run; the parts stay valid for as long as someone holds them.
  [[nodiscard]] virtual Outcome<DesktopParts> start() = 0;
  // A new, unstarted capture; may be called again after a capture ended.
  virtual Capture capture() = 0;
  // The in-memory desktop behind this one, so code holding a Desktop can reach its recorders.
  virtual MockDesktop* as_mock() { return nullptr; }
  // Whether inserted input may be sent to this desktop now.
  virtual bool accepts_insertion() const = 0;
  virtual base::async::WatchReceiver<bool> watch_state() const = 0;
  [[nodiscard]] virtual Outcome<> notify_join(const JoinNotice& notice) = 0;
  [[nodiscard]] virtual Outcome<> notify_update(const UpdateNotice& notice) = 0;
};

// ---- the texts this interface fixes

namespace texts {
inline constexpr std::string_view input_thread_stopped = "Windows input thread stopped";
inline constexpr std::string_view key_rejected = "Windows rejected the key insertion";
inline constexpr std::string_view pointer_rejected = "Windows rejected the pointer insertion";
inline constexpr std::string_view clipboard_needs_default_desktop =
    "Clipboard relay requires the Default desktop";
inline constexpr std::string_view no_notifications = "this desktop does not show notifications";
// What a build without a Windows desktop answers when asked for one.
inline constexpr std::string_view no_platform_desktop =
    "this build has no platform desktop back-ends; set use_platform_backends to false in "
    "config.json to run the Node on the in-memory desktop";
// "unexpected session desktop reply: {}" with the reply's debug text.
std::string unexpected_reply(std::string_view reply);
// "could not identify the Windows Node's session: {}"
std::string unknown_session(std::string_view error);
// "could not start the Windows input thread: {}"
std::string input_thread_not_started(std::string_view error);
// Logged as warnings with the failure in the field `error`, the operation answering neutrally.
inline constexpr std::string_view clipboard_unreadable = "could not read the clipboard";
inline constexpr std::string_view layout_switch_failed = "keyboard layout switch failed";
inline constexpr std::string_view cursor_not_hidden = "could not hide the Windows cursor";
inline constexpr std::string_view displays_not_watched = "could not watch this Node's displays";
}  // namespace texts

}  // namespace quillmere::platform
