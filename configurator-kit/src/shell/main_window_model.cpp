// The main window's decisions: the coalesced refresh, the frame shown, the title bar, the shell.

#include "quillmere/configurator_kit/main_window_model.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "quillmere/base/json_read.hpp"
#include "quillmere/configurator_kit/protected_actions.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {

double round_half_even(double value) { return std::nearbyint(value); }

// Any number of changes before the posted apply runs cost one apply; the flag is cleared before
// it, so that a change made during the apply queues another.
void UpdateCoalescer::queue() {
  if (queued_.exchange(true)) return;
  post_([this] {
    queued_.store(false);
    apply_();
  });
}

// ---- shell

Msg ShellRules::item_text(MainTab tab) {
  switch (tab) {
    case MainTab::Arrangement:
      return Msg::NavArrangement;
    case MainTab::Portal:
      return Msg::NavPortal;
    case MainTab::Settings:
      return Msg::NavSettings;
    case MainTab::Feedback:
      return Msg::NavFeedback;
    default:
      return Msg::NavGroup;
  }
}

MainTab ShellRules::tab_of(int index) {
  if (index < 0 || index >= main_tab_count) return MainTab::Group;
  return static_cast<MainTab>(index);
}

std::optional<std::int32_t> ShellRules::badge(std::int32_t pending) {
  if (pending <= 0) return std::nullopt;
  return std::min(pending, 99);
}

std::string ShellRules::group_accessible_name(const Loc& loc, std::int32_t pending) {
  if (pending <= 0) return std::string(loc[Msg::NavGroup]);
  return loc.format(Msg::NavGroupPending, {pending});
}

bool ShellRules::banner_open(ConnectionState state, bool has_been_connected) {
  return state != ConnectionState::Connected && has_been_connected;
}

ShellModel::Selection ShellModel::current(bool move_list) const {
  return {page_, move_list, portal_active(), arrangement_shown()};
}

ShellModel::Selection ShellModel::select(MainTab page) {
  page_ = ShellRules::tab_of(static_cast<int>(page));
  ++selections_;
  const bool move = list_row_ != static_cast<int>(page_);
  return current(move);
}

std::optional<ShellModel::Selection> ShellModel::list_selected(int row) {
  list_row_ = row;
  if (moving_) return std::nullopt;
  return select(ShellRules::tab_of(row));
}

bool ShellModel::pane_changed(bool open) {
  if (open == pane_open_) return false;
  pane_open_ = open;
  return true;
}

// ---- title bar

double TitleBarRules::pane_width(bool shell_shown, bool pane_open) {
  if (!shell_shown) return 0;
  return pane_open ? ShellRules::open_pane_length : ShellRules::compact_pane_length;
}

std::int32_t TitleBarRules::minimum_width(double pane_width, double scale) {
  return static_cast<std::int32_t>(std::ceil(
      (std::max(ShellRules::compact_pane_length, pane_width) + content_min_width) * scale));
}

std::optional<WordmarkPlacement> place_wordmark(const TitleBarMeasures& m, double pane_width) {
  const double width = m.bar_width - m.left_padding;
  if (width <= 0) return std::nullopt;
  const double half = (width - pane_width) / 2;
  const double left = std::max(0.0, round_half_even(pane_width + half - 49));
  const double left_used = m.left_part_width > 0 ? m.left_part_width + m.left_part_margin + 8 : 8;
  const double right_used = m.right_part_width > 0 ? m.right_part_width + m.right_part_margin + 8
                                                   : m.right_part_margin + 8;
  const double curtain =
      std::clamp(std::min({left - left_used,
                           width - right_used - (left + TitleBarRules::wordmark_width), half - 57}),
                 0.0, TitleBarRules::max_curtain);
  return WordmarkPlacement{left, curtain};
}

LockButtonLook lock_button_look(bool elevated, bool can_toggle) {
  return {elevated ? U'\uE785' : U'\uE72E', can_toggle,
          elevated ? Msg::SessionLock : Msg::SessionUnlock};
}

// ---- the window

WindowFrame MainWindowModel::apply(const WindowInputs& in) {
  WindowFrame f;
  const bool connecting = in.state == ConnectionState::Connecting;
  f.progress_ring = connecting;
  f.onboarding_presented = !connecting && in.has_controller && in.onboarding_presented;
  f.onboarding_shown = f.onboarding_presented && !feedback_over_onboarding_;
  f.shell_shown = !connecting && !f.onboarding_presented && !feedback_over_onboarding_;
  f.feedback_panel_shown = feedback_over_onboarding_;
  f.pane_toggle_shown = f.shell_shown;
  f.pane_toggle_name = in.pane_open ? Msg::SidebarHide : Msg::SidebarShow;
  f.status_chip_shown = f.shell_shown && !in.pane_open && in.overview.chip != StatusChip::Pending;
  f.lock_button_shown = !(f.shell_shown && in.pane_open);
  f.lock = lock_button_look(in.elevated, in.can_toggle);
  if (in.opened_activation && *in.opened_activation != last_opened_) {
    last_opened_ = *in.opened_activation;
    f.select_group = true;
  }
  f.pending = in.pending;
  return f;
}

MainWindowModel::Launch MainWindowModel::on_launch(std::optional<std::string_view> argument) const {
  Launch l;
  if (!may_touch_window()) return l;
  l.bring_to_front = true;
  l.link = JoinRequestLink::parse(argument);
  return l;
}

bool MainWindowModel::begin_close() {
  if (closing_) return false;
  closing_ = true;
  return true;
}

bool MainWindowModel::set_window_visible(bool visible) {
  if (!may_touch_window() || visible == window_visible_) return false;
  window_visible_ = visible;
  return true;
}

WindowInputs window_inputs(const NodeStore& store, bool pane_open, const SessionElevation* lock) {
  WindowInputs in;
  in.state = store.state();
  in.pane_open = pane_open;
  in.overview = store.overview();
  in.elevated = store.is_elevated();
  in.can_toggle = lock ? lock->can_toggle() : store.can_toggle_elevation();
  if (auto opened = store.opened()) in.opened_activation = opened->activation;
  const NodeSlices slices = store.slices();
  in.pending = static_cast<std::int32_t>(GroupRules::pending_count(
      slices.join_requests, [&store](std::uint64_t id) { return store.seconds_left(id); }));
  return in;
}

std::string service_name() {
  const char* name = std::getenv("QUILLMERE_SERVICE_NAME");
  if (name && *name) return name;
  return "Quillmere";
}

// ---- the session's elevation

namespace {

class StoreElevation final : public SessionElevation {
 public:
  StoreElevation(NodeStore& store, ElevationLauncher launcher)
      : store_(store), launcher_(std::move(launcher)) {}

  bool can_toggle() const override { return store_.can_toggle_elevation(); }

  asio::awaitable<std::optional<IpcFailure>> toggle_async() override {
    auto changing = store_.change_elevation_async(launcher_, false);
    co_return co_await std::move(changing);
  }

  asio::awaitable<std::optional<IpcFailure>> run_protected_async(
      Check still_wanted, std::string request_type, Action action,
      std::optional<Confirmation> confirmation) override {
    // A request that is not protected needs neither the unlock nor the store's guards.
    if (!ProtectedActions::contains(request_type)) {
      if (!still_wanted()) co_return std::nullopt;
      if (confirmation) {
        auto asking = (*confirmation)();
        if (!co_await std::move(asking)) co_return std::nullopt;
        // Asked again: the page may have gone while the question was open.
        if (!still_wanted()) co_return std::nullopt;
      }
      auto acting = action();
      co_return co_await std::move(acting);
    }
    // The store runs the action only when the session is unlocked; the action's own failure is
    // the answer then, else the unlock's.
    auto acted = std::make_shared<std::optional<IpcFailure>>();
    auto running = store_.run_protected_async(
        launcher_, std::move(still_wanted),
        [action = std::move(action), acted]() -> asio::awaitable<void> {
          auto acting = action();
          auto failed = co_await std::move(acting);
          *acted = std::move(failed);
        },
        std::move(confirmation));
    auto unlocked = co_await std::move(running);
    if (*acted) co_return *acted;
    co_return unlocked;
  }

 private:
  NodeStore& store_;
  ElevationLauncher launcher_;
};

}  // namespace

std::unique_ptr<SessionElevation> store_elevation(NodeStore& store, ElevationLauncher launcher) {
  return std::make_unique<StoreElevation>(store, std::move(launcher));
}

ElevationLauncher session_launcher(std::string pipe_name, bool already_elevated,
                                   ElevationSystem& system) {
  if (!already_elevated) return ElevationHelper::launcher(system);
  return [pipe_name = std::move(pipe_name)](std::string nonce) {
    return ElevationHelper::run_async({std::string(ElevationHelper::elevate_session), nonce},
                                      pipe_name);
  };
}

}  // namespace quillmere::configurator_kit
