#include "quillmere/node/input_parts.hpp"

#include <algorithm>
#include <utility>

#include "decision_view.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/package/declaration.hpp"

namespace quillmere::node {

// ---- the published status

PublishedStatus::PublishedStatus(base::async::Watch<protocol::registers::ClipboardPolicy> flags,
                                 base::async::Watch<InputSourceStatus> status)
    : flags_(std::move(flags)), status_(std::move(status)) {}

bool PublishedStatus::capture_running() const { return !status_.get().capture.message.has_value(); }

bool PublishedStatus::set_capture(CaptureStatus capture) {
  return input_source::set_capture_status(status_, std::move(capture));
}

bool PublishedStatus::apply_clipboard_policy(const protocol::registers::ClipboardPolicy& policy) {
  return flags_.modify_if([&](protocol::registers::ClipboardPolicy& p) {
    if (p == policy) return false;
    p = policy;
    return true;
  });
}

bool PublishedStatus::publish(const InputSourceStatus& next) {
  return input_source::publish_state(status_, next);
}

// ---- Portal attempts

// A pick without a window would start an attempt of no size that ends as it begins.
PortalAttempts::PortalAttempts()
    : chooser_([] {
        portals::PortalPick pick;
        pick.window = package::builtin_window();
        return pick;
      }) {}

void PortalAttempts::attach(std::shared_ptr<portals::PortalState> drawn) {
  drawn_ = std::move(drawn);
}

bool PortalAttempts::involves(std::string_view member) const {
  const auto& attempts = decide_.attempts();
  return std::any_of(attempts.begin(), attempts.end(), [&](const portals::Attempt& a) {
    return a.source_node == member || a.target_node == member;
  });
}

DecisionView PortalAttempts::decision() { return DecisionView(decide_, chooser_); }

portals::AttemptEvents PortalAttempts::observe(portals::Observation in) {
  in.chooser = &chooser_;
  return decide_.observe(in);
}

void PortalAttempts::route(const portals::AttemptEvents& events, const domain::Topology& topology,
                           const Sender& sender, base::clock::TimePoint now) {
  if (events.empty() || !drawn_) return;
  portals::drive::route_portal_update(
      *drawn_,
      [&sender](const std::string& node, const PeerMessage& m) { sender.send_to_node(node, m); },
      topology, events, now);
}

void PortalAttempts::apply_message(const domain::Topology& topology, const std::string& decider,
                                   const PeerMessage& message, base::clock::TimePoint now) {
  if (!drawn_) return;
  portals::drive::apply_portal_message(*drawn_, topology, decider, message, now);
}

void PortalAttempts::clear_drawn() {
  if (!drawn_) return;
  drawn_->with_screens([](portals::ScreenPortals& screens) { screens.clear(); });
}

// ---- Focus placement

FocusPlacement::FocusPlacement(FocusNode node) : node_(std::move(node)) {}

void FocusPlacement::start(bool can_insert, bool desktop_accepts) {
  can_insert_ = can_insert;
  desktop_accepts_ = desktop_accepts;
}

platform::Outcome<> FocusPlacement::place(const std::optional<Focus>& previous,
                                          const std::optional<Focus>& next,
                                          const domain::Topology& topology) {
  return node_.place_focus(previous, next, topology, can_insert_);
}

bool FocusPlacement::update_insertion(bool desktop_accepts, bool can_insert,
                                      const std::optional<Focus>& lease,
                                      const domain::Topology& topology) {
  desktop_accepts_ = desktop_accepts;
  if (can_insert == can_insert_) return false;
  can_insert_ = can_insert;
  if (!can_insert) {
    if (auto placed = node_.place_focus(lease, lease, topology, false); !placed)
      base::log::warn(targets::presence, texts::stop_remote_focus_failed,
                      {base::log::field("error", placed.error())});
  }
  return true;
}

bool FocusPlacement::drop_lost_screen(const domain::Topology& topology) {
  if (!node_.focused_screen || topology.screen(*node_.focused_screen) != nullptr) return false;
  // The Input source moves Focus on; until then nothing lands here.
  base::log::warn(targets::input_source, texts::focus_screen_lost,
                  {base::log::field("screen", *node_.focused_screen)});
  node_.focused_screen.reset();
  node_.end_and_show_cursor();
  return true;
}

// ---- the lease as this Node holds it

LeaseHolding::LeaseHolding(std::optional<std::string> mesh_hash)
    : mesh_hash_(std::move(mesh_hash)) {}

bool LeaseHolding::ours(std::string_view own) const {
  return lease_.current && lease_.settled && lease_.current->input_source == own;
}

bool LeaseHolding::enter_mesh(const std::optional<std::string>& mesh_hash) {
  const bool other = mesh_hash != mesh_hash_ && mesh_hash_.has_value();
  mesh_hash_ = mesh_hash;
  return other;
}

void LeaseHolding::reset() {
  // What each linked member said of its capture stays: it is said once per link (and again only
  // when it changes), so a reset that forgot it, such as the one when the joined Group's hash
  // arrives after the sponsor's link came up, would leave that member's lease requests ignored
  // for as long as the link lasts. A link that goes takes its member's entry with it.
  auto capture = std::move(lease_.capture);
  lease_ = InputLease{};
  lease_.capture = std::move(capture);
  since_.reset();
}

// ---- input taken during a hand-over

namespace {

// A key or button change: what it presses or releases, and whether it presses.
std::optional<std::pair<std::uint32_t, bool>> held_change(const platform::CapturedEvent& event) {
  if (const auto* key = std::get_if<platform::captured::Key>(&event))
    return std::pair{std::uint32_t{key->key}, key->pressed};
  if (const auto* action = std::get_if<platform::captured::Action>(&event)) {
    if (const auto* button =
            std::get_if<protocol::messages::pointer_action::Button>(&action->action))
      return std::pair{0x10000U + static_cast<std::uint32_t>(button->button), button->pressed};
  }
  return std::nullopt;
}

}  // namespace

void HandoverInput::keep(const platform::CapturedInput& input) {
  if (!began_) began_ = input.at;
  const auto change = held_change(input.event);
  if (!change) return;
  const auto [what, pressed] = *change;
  if (pressed) {
    if (presses_ >= max_presses) {
      refused_.insert(what);
      return;
    }
    ++presses_;
    down_.insert(what);
  } else {
    if (refused_.erase(what) > 0 || down_.erase(what) == 0) return;
  }
  kept_.push_back(input);
}

std::vector<platform::CapturedInput> HandoverInput::take(base::clock::TimePoint now) {
  std::vector<platform::CapturedInput> out;
  std::set<std::uint32_t> stale;
  for (platform::CapturedInput& input : kept_) {
    const auto [what, pressed] = *held_change(input.event);
    // A press too old goes with its repeats and its release.
    if (pressed && (stale.contains(what) || now - input.at > max_age)) {
      stale.insert(what);
      continue;
    }
    if (!pressed && stale.erase(what) > 0) continue;
    out.push_back(std::move(input));
  }
  kept_.clear();
  presses_ = 0;
  down_.clear();
  refused_.clear();
  return out;
}

void HandoverInput::clear() {
  kept_.clear();
  began_.reset();
  presses_ = 0;
  down_.clear();
  refused_.clear();
}

// ---- this Node's capture

void OwnCapture::attach(std::shared_ptr<platform::CaptureSession> session,
                        std::shared_ptr<platform::Desktop> desktop) {
  session_ = std::move(session);
  desktop_ = std::move(desktop);
}

void OwnCapture::forget_applied() {
  suppressed_.reset();
  plan_.reset();
}

asio::awaitable<bool> OwnCapture::replace_ended() {
  if (!session_ || session_->recovers() || !desktop_) co_return false;
  auto capturing = desktop_->capture();
  platform::StartedCapture started = co_await std::move(capturing);
  session_ = std::shared_ptr<platform::CaptureSession>(std::move(started.session));
  co_return true;
}

bool OwnCapture::applied(const DesktopSettings& settings) const {
  return plan_ && *plan_ == settings;
}

asio::awaitable<void> OwnCapture::apply(DesktopSettings settings,
                                        platform::OwnDisplaysMode request) {
  const bool planned = request.kind == domain::PointerMode::Kind::Planned;
  own_displays_ = false;
  auto asking = session_->own_displays(request);
  if (const bool accepted = co_await std::move(asking); accepted) {
    plan_ = settings;
    own_displays_ = planned;
  } else if (planned) {
    auto falling_back = session_->own_displays(domain::PointerMode::held());
    if (const bool held = co_await std::move(falling_back); held) plan_ = settings;
  }
}

asio::awaitable<void> OwnCapture::suppress(bool wanted) {
  if (suppressed_ == wanted) co_return;
  auto suppressing = session_->suppress(wanted);
  if (const bool accepted = co_await std::move(suppressing); accepted) suppressed_ = wanted;
}

asio::awaitable<void> OwnCapture::suppress_again() {
  if (!session_) co_return;
  auto suppressing = session_->suppress(true);
  if (const bool accepted = co_await std::move(suppressing); accepted) suppressed_ = true;
}

}  // namespace quillmere::node
