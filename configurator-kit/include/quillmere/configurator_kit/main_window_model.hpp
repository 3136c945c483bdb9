#pragma once
// What the Configurator's main window decides, without the widgets: the coalesced refresh, the
// frame each refresh shows (which of connecting, onboarding, shell and feedback panel is up, the
// title bar's controls and the lock button), the window's minimum width and the wordmark's place in
// the title bar, the navigation shell's page, badge and banner, the launches that reach the window,
// and closing. The widgets set themselves from these values and only ever forward their events.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/connection.hpp"
#include "quillmere/configurator_kit/elevation.hpp"
#include "quillmere/configurator_kit/join_links.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/status_overview.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {

class NodeStore;

// A half is rounded to the even neighbour.
double round_half_even(double value);

// ---- the coalesced refresh

// Any number of queue() calls between two turns of the UI thread's event loop cause one run of the
// apply action there, and a queue() while it runs causes exactly one more. `post` hands a callback
// to the UI thread's event loop (queued, never run at once); queue() may be called on any thread.
class UpdateCoalescer {
 public:
  using Post = std::function<void(std::function<void()>)>;
  UpdateCoalescer(Post post, std::function<void()> apply)
      : post_(std::move(post)), apply_(std::move(apply)) {}

  void queue();
  bool queued() const { return queued_.load(); }

 private:
  Post post_;
  std::function<void()> apply_;
  std::atomic<bool> queued_{false};
};

// ---- the navigation shell

enum class MainTab : std::int32_t {
  Group = 0,
  Arrangement = 1,
  Portal = 2,
  Settings = 3,
  Feedback = 4
};
inline constexpr int main_tab_count = 5;

struct ShellRules {
  static constexpr double open_pane_length = 220;
  static constexpr double compact_pane_length = 48;
  // The item text of a page; a value outside the five is the Group page.
  static Msg item_text(MainTab tab);
  static MainTab tab_of(int index);
  // The badge's number: none (hidden) for 0 or less, 99 for 100 or more.
  static std::optional<std::int32_t> badge(std::int32_t pending);
  // "Group", or "Group, join requests: {0}" when requests are pending.
  static std::string group_accessible_name(const Loc& loc, std::int32_t pending);
  // Open while the store is not connected after having been connected once.
  static bool banner_open(ConnectionState state, bool has_been_connected);
};

// The shell's page and pane, and the guard that keeps a selection made by select() from running
// select() again through the list's own selection change.
class ShellModel {
 public:
  struct Selection {
    MainTab page;
    bool move_list;      // the list's selected row must be changed (under the guard)
    bool portal_active;  // the Portal page may run its preview
    bool arrangement_shown;
  };
  // select(): the page's state after selecting it.
  Selection select(MainTab page);
  // The list's selection changed to the row; none while select() itself moves the list.
  std::optional<Selection> list_selected(int row);
  // The list is being moved by select(): set by the view around its own change.
  void set_moving(bool moving) { moving_ = moving; }
  void set_list_row(int row) { list_row_ = row; }

  // The pane's open state changed: whether that is news (raise PaneToggled).
  bool pane_changed(bool open);
  void set_window_visible(bool visible) { window_visible_ = visible; }
  void set_shell_visible(bool visible) { shell_visible_ = visible; }

  MainTab page() const { return page_; }
  bool pane_open() const { return pane_open_; }
  bool window_visible() const { return window_visible_; }
  bool portal_active() const { return page_ == MainTab::Portal && window_visible_; }
  bool arrangement_shown() const { return page_ == MainTab::Arrangement && shell_visible_; }
  // How many times select() ran: a selection through the list that select() caused itself does
  // not count twice.
  std::uint64_t selections() const { return selections_; }

 private:
  Selection current(bool move_list) const;
  MainTab page_ = MainTab::Group;
  int list_row_ = -1;
  bool moving_ = false;
  bool pane_open_ = true;
  bool window_visible_ = true;
  bool shell_visible_ = false;
  std::uint64_t selections_ = 0;
};

// ---- the title bar's geometry

struct TitleBarRules {
  static constexpr double content_min_width = 660;
  static constexpr double wordmark_width = 98;
  static constexpr double max_curtain = 280;
  // 0 while the shell is hidden, 220 with its pane open, else 48.
  static double pane_width(bool shell_shown, bool pane_open);
  // ceil((max(48, pane width) + 660) × scale) pixels.
  static std::int32_t minimum_width(double pane_width, double scale);
};

// The measures PlaceWordmark works from, all in device-independent units.
struct TitleBarMeasures {
  double bar_width = 0;     // the title bar's actual width
  double left_padding = 0;  // the bar's left padding (the system's left inset)
  double left_part_width = 0;
  double left_part_margin = 0;
  double right_part_width = 0;
  double right_part_margin = 0;
};

struct WordmarkPlacement {
  double left = 0;     // the wordmark's left margin
  double curtain = 0;  // the width offered to each curtain, 0..280
  bool operator==(const WordmarkPlacement&) const = default;
};

// Centred over the area right of the pane; the curtains get what is left on both sides. None when
// the bar has no width yet.
std::optional<WordmarkPlacement> place_wordmark(const TitleBarMeasures& m, double pane_width);

// ---- the session lock

// The Node model's elevation change and protected-action runner, as the window uses them.
class SessionElevation {
 public:
  using Check = std::function<bool()>;
  using Action = std::function<asio::awaitable<std::optional<IpcFailure>>()>;
  using Confirmation = std::function<asio::awaitable<bool>()>;

  virtual ~SessionElevation() = default;
  // Flips the session's elevation (unlock only false); none is success or a declined prompt.
  virtual asio::awaitable<std::optional<IpcFailure>> toggle_async() = 0;
  // Unlocks first when needed, then runs the action while the check still holds (asked again
  // after the optional confirmation).
  virtual asio::awaitable<std::optional<IpcFailure>> run_protected_async(
      Check still_wanted, std::string request_type, Action action,
      std::optional<Confirmation> confirmation) = 0;
  // Whether a change may start now (a connection and no change under way).
  virtual bool can_toggle() const = 0;
};

// The store's own elevation change and protected-action runner behind the window's interface;
// `launcher` starts what grants the nonce. A request of a type that is not protected runs at once
// (after its confirmation). The store must outlive it.
std::unique_ptr<SessionElevation> store_elevation(NodeStore& store, ElevationLauncher launcher);

// What grants the nonce for this Configurator: a caller that is elevated already grants it from a
// second connection of its own in this process; any other starts the elevated copy through the
// system, which must outlive the launcher.
ElevationLauncher session_launcher(std::string pipe_name, bool already_elevated,
                                   ElevationSystem& system);

// What the title bar's lock button shows.
struct LockButtonLook {
  char32_t glyph;  // U+E785 open while elevated, U+E72E closed otherwise
  bool enabled;    // a change may start
  Msg name;        // accessible name and tooltip
  bool operator==(const LockButtonLook&) const = default;
};
LockButtonLook lock_button_look(bool elevated, bool can_toggle);

// ---- one refresh of the window

struct WindowInputs {
  ConnectionState state = ConnectionState::Connecting;
  bool has_controller = false;  // an onboarding controller exists (not in demo mode)
  bool onboarding_presented = false;
  bool feedback_over_onboarding = false;
  bool pane_open = true;
  StatusOverview overview;
  bool elevated = false;
  bool can_toggle = false;
  std::optional<std::uint64_t> opened_activation;
  std::int32_t pending = 0;
};

struct WindowFrame {
  bool progress_ring = false;
  bool onboarding_shown = false;
  bool onboarding_presented = false;
  bool shell_shown = false;
  bool feedback_panel_shown = false;
  bool pane_toggle_shown = false;
  Msg pane_toggle_name = Msg::SidebarHide;
  bool status_chip_shown = false;
  bool lock_button_shown = true;
  LockButtonLook lock;
  bool select_group = false;  // a newly opened join request selects the Group page
  std::int32_t pending = 0;
  bool operator==(const WindowFrame&) const = default;
};

// The window's own state between refreshes.
class MainWindowModel {
 public:
  // `apply` is the refresh the coalescer runs on the UI thread.
  MainWindowModel(UpdateCoalescer::Post post, std::function<void()> apply)
      : updates_(std::move(post), std::move(apply)) {}

  // Any thread: the store's and the onboarding's Changed.
  void queue_update() { updates_.queue(); }
  // UI thread: the frame of the inputs; remembers the opened join request it selects for.
  WindowFrame apply(const WindowInputs& inputs);

  // A launch reached the window: the join-request link to open, if the argument is one. Nothing
  // once closing has begun.
  struct Launch {
    bool bring_to_front = false;
    std::optional<JoinRequestLink> link;
  };
  Launch on_launch(std::optional<std::string_view> argument) const;

  // Window closed or session ended: true the first time only.
  bool begin_close();
  bool closing() const { return closing_; }
  bool may_touch_window() const { return !closing_; }

  // Whether the visibility changed (and so the shell and the wordmark must be told).
  bool set_window_visible(bool visible);
  bool window_visible() const { return window_visible_; }

  void set_feedback_over_onboarding(bool on) { feedback_over_onboarding_ = on; }
  bool feedback_over_onboarding() const { return feedback_over_onboarding_; }
  std::uint64_t last_opened() const { return last_opened_; }

 private:
  UpdateCoalescer updates_;
  bool closing_ = false;
  bool window_visible_ = true;
  bool feedback_over_onboarding_ = false;
  std::uint64_t last_opened_ = 0;
};

// The inputs of a refresh from the store, read now.
WindowInputs window_inputs(const NodeStore& store, bool pane_open, const SessionElevation* lock);

// QUILLMERE_SERVICE_NAME when set and not empty, else "Quillmere".
std::string service_name();

}  // namespace quillmere::configurator_kit
