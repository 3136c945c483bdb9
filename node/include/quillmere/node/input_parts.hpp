#pragma once
// The parts of the input-source state that keep rules of their own: the status it publishes, the
// Portal attempts it decides and draws, where remote Focus lands on this Node (with the input held
// there), the lease as this Node holds it, the input taken while the lease comes here, and this
// Node's capture. Each owns its state; the
// input-source task is their one user, so none has a lock.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/hop.hpp"
#include "quillmere/node/input_lease.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/node/sending.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/portals/decide.hpp"
#include "quillmere/portals/drive.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::node {

class DecisionView;

// The two watched values the input-source task alone writes: the status the Node status request
// reads and the clipboard policy the relay follows. Readers wake only on a change.
class PublishedStatus {
 public:
  PublishedStatus(base::async::Watch<protocol::registers::ClipboardPolicy> flags,
                  base::async::Watch<InputSourceStatus> status);

  // True while the capture status carries no reason why it does not run.
  [[nodiscard]] bool capture_running() const;
  // Stores the capture's status; true when it changed.
  bool set_capture(CaptureStatus capture);
  // Copies the Group's clipboard policy; true when it changed.
  bool apply_clipboard_policy(const protocol::registers::ClipboardPolicy& policy);
  // Stores everything but the capture status; true when it changed.
  bool publish(const InputSourceStatus& next);

 private:
  base::async::Watch<protocol::registers::ClipboardPolicy> flags_;
  base::async::Watch<InputSourceStatus> status_;
};

// The Portal decision of this Node's crossings and the Portals drawn on this Node's displays.
// Ending or advancing attempts yields their events; `route` delivers them to both Nodes of each
// crossing.
class PortalAttempts {
 public:
  PortalAttempts();

  // Draws attempts on this Node; none (the default): nothing is drawn here.
  void attach(std::shared_ptr<portals::PortalState> drawn);
  // Picks the Portal of each new attempt; until one is given, the built-in Portal's window.
  void choose_with(portals::Chooser chooser) { chooser_ = std::move(chooser); }
  const std::shared_ptr<portals::PortalState>& drawn() const { return drawn_; }

  [[nodiscard]] bool any() const { return !decide_.attempts().empty(); }
  // Whether an attempt has its source or target Screen on the member.
  [[nodiscard]] bool involves(std::string_view member) const;
  // An attempt waits for its end.
  [[nodiscard]] bool waiting() const { return decide_.pending().has_value(); }
  [[nodiscard]] double window_span(std::string_view source, std::string_view target) const {
    return decide_.window_span(source, target);
  }
  // The decision as the Hop helpers see it; it must not outlive this part.
  DecisionView decision();

  // One pointer sample for the decision; the attempts' Portal comes from the chooser.
  portals::AttemptEvents observe(portals::Observation in);
  portals::AttemptEvents end_all() { return decide_.clear(); }
  portals::AttemptEvents end_live(base::clock::TimePoint now) { return decide_.end_attempt(now); }
  // The 16 ms tick.
  portals::AttemptEvents recede(base::clock::TimePoint now) { return decide_.idle(now); }

  void route(const portals::AttemptEvents& events, const domain::Topology& topology,
             const Sender& sender, base::clock::TimePoint now);
  // An attempt message of the Node that decided it, drawn here.
  void apply_message(const domain::Topology& topology, const std::string& decider,
                     const PeerMessage& message, base::clock::TimePoint now);
  // Removes every attempt drawn here.
  void clear_drawn();

 private:
  portals::Decide decide_;
  // Picks the Portal of a new attempt.
  portals::Chooser chooser_;
  std::shared_ptr<portals::PortalState> drawn_;
};

// Where the input of a remote Input source lands on this Node: the Focus Node with the input it
// holds pressed, and whether this Node can insert at all.
class FocusPlacement {
 public:
  explicit FocusPlacement(FocusNode node);

  // The start values: whether this Node can insert and the desktop's own flag.
  void start(bool can_insert, bool desktop_accepts);
  [[nodiscard]] bool can_insert() const { return can_insert_; }
  [[nodiscard]] bool desktop_accepts() const { return desktop_accepts_; }

  // Places Focus for a change of the lease's record or of the Topology.
  [[nodiscard]] platform::Outcome<> place(const std::optional<Focus>& previous,
                                          const std::optional<Focus>& next,
                                          const domain::Topology& topology);
  // Stores the desktop's flag and whether this Node can insert; true when the latter changed. A
  // Node that can no longer insert gives remote Focus up.
  bool update_insertion(bool desktop_accepts, bool can_insert, const std::optional<Focus>& lease,
                        const domain::Topology& topology);
  // Remote Focus on a Screen the Topology no longer holds ends; true when it did.
  bool drop_lost_screen(const domain::Topology& topology);

  [[nodiscard]] platform::Outcome<> apply_remote_input(const PeerMessage& message,
                                                       const domain::Topology& topology) {
    return node_.apply_remote_input(message, topology);
  }
  // Held input that could not be released yet waits for the 100 ms retry.
  [[nodiscard]] bool release_pending() const { return node_.remote_input.release_pending; }
  void retry_release() { node_.retry_release(); }
  void release_held_now() { node_.release_held_now(); }
  void end_and_show_cursor() { node_.end_and_show_cursor(); }
  [[nodiscard]] std::optional<protocol::messages::ScreenPoint> focus_position() const {
    return node_.focus_position();
  }
  platform::InputBackend& backend() const { return *node_.backend; }
  bool has_backend() const { return node_.backend != nullptr; }

  // The Focus Node itself, for tests that set up what it holds.
  FocusNode& node() { return node_; }

 private:
  FocusNode node_;
  bool can_insert_ = false;
  bool desktop_accepts_ = true;
};

// The Input lease as this Node holds it: the lease, the Mesh it belongs to, and since when this
// Node acts as the Input source.
class LeaseHolding {
 public:
  explicit LeaseHolding(std::optional<std::string> mesh_hash);

  InputLease& lease() { return lease_; }
  const InputLease& lease() const { return lease_; }

  [[nodiscard]] bool holding() const { return since_.has_value(); }
  [[nodiscard]] std::optional<base::clock::TimePoint> since() const { return since_; }
  void start_holding(base::clock::TimePoint now) { since_ = now; }
  void stop_holding() { since_.reset(); }
  // The lease names this Node as Input source and came settled.
  [[nodiscard]] bool ours(std::string_view own) const;

  // Takes up the Mesh the replica's view names; true when the lease belonged to another one. A
  // Node that joins another Group sees that Group's view before the join event reaches the task:
  // a lease of its old Group must not act in the new one meanwhile. Taking up the joined Group's
  // hash after none is not a change.
  bool enter_mesh(const std::optional<std::string>& mesh_hash);
  // No lease, and this Node is not the Input source.
  void reset();

 private:
  InputLease lease_;
  std::optional<std::string> mesh_hash_;
  std::optional<base::clock::TimePoint> since_;
};

// Keys and buttons pressed on this Node while the Input lease is on its way here. Local input
// asks the holder for the lease and is not routed until the hand-over completes; meanwhile the
// capture holds it back from this Node's desktop, so without this record it would reach nobody.
// What it keeps is delivered in order once this Node is the Input source, every press with its
// release.
class HandoverInput {
 public:
  // At most this many presses are kept (a release of a kept press always is).
  static constexpr std::size_t max_presses = 64;
  // Kept input older than this when the lease arrives is dropped, press and release together.
  static constexpr base::clock::Duration max_age = std::chrono::seconds(5);

  // Input taken at `at` could not be routed while the hand-over runs; a key or button change is
  // kept, everything else only marks the hand-over's start.
  void keep(const platform::CapturedInput& input);
  // The instant of the first input taken during the hand-over; none outside one.
  [[nodiscard]] std::optional<base::clock::TimePoint> began() const { return began_; }
  // What was kept, oldest first, without input older than max_age at `now`; the record stays
  // open (began) for input still on its way.
  std::vector<platform::CapturedInput> take(base::clock::TimePoint now);
  // The lease went to another Node, or was reset: nothing kept is delivered.
  void clear();

 private:
  std::vector<platform::CapturedInput> kept_;
  std::optional<base::clock::TimePoint> began_;
  std::size_t presses_ = 0;
  // Keys (their code) and buttons (0x10000 + their code) down among the kept presses, and those
  // whose press was not kept, so that their release is not kept either.
  std::set<std::uint32_t> down_;
  std::set<std::uint32_t> refused_;
};

// This Node's capture as the input-source task drives it: the session, where a new one comes
// from, and what it last confirmed (the crossing settings for this Node's own displays and the
// suppression of local input), so that each is sent only when it changes.
class OwnCapture {
 public:
  // `desktop`: where a new capture comes from when one that does not recover by itself ended;
  // none: an ended capture is not replaced.
  void attach(std::shared_ptr<platform::CaptureSession> session,
              std::shared_ptr<platform::Desktop> desktop);
  const std::shared_ptr<platform::CaptureSession>& session() const { return session_; }

  // Both the crossing settings and the suppression go out again on the next sync.
  void forget_applied();
  // Takes a new capture from the desktop when the ended one does not recover by itself; true
  // when it did.
  asio::awaitable<bool> replace_ended();

  // Whether `settings` are what the capture last accepted.
  [[nodiscard]] bool applied(const DesktopSettings& settings) const;
  // Asks the capture for `request` (the form of `settings`); a refused plan falls back to
  // holding the pointer. Both are taken by value: the coroutine runs after the caller's
  // statement has ended, when a temporary argument would be gone.
  asio::awaitable<void> apply(DesktopSettings settings, platform::OwnDisplaysMode request);
  // The capture accepted a plan for this Node's own displays: it carries the pointer across them
  // itself.
  [[nodiscard]] bool carries_own_displays() const { return own_displays_; }
  void set_carries_own_displays(bool carried) { own_displays_ = carried; }

  // Suppresses local input, or lets it through, unless the capture confirmed that already.
  asio::awaitable<void> suppress(bool wanted);
  // Asks for suppression whatever was confirmed before.
  asio::awaitable<void> suppress_again();

  // When the capture last carried out a Hop itself.
  void note_capture_hop(base::clock::TimePoint at) { last_capture_hop_ = at; }
  void forget_capture_hop() { last_capture_hop_.reset(); }

 private:
  std::shared_ptr<platform::CaptureSession> session_;
  std::shared_ptr<platform::Desktop> desktop_;
  // The suppression last confirmed; none forces the next call.
  std::optional<bool> suppressed_;
  // The crossing settings last accepted; none sends them again.
  std::optional<DesktopSettings> plan_;
  bool own_displays_ = false;
  std::optional<base::clock::TimePoint> last_capture_hop_;
};

}  // namespace quillmere::node
