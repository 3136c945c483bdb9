#pragma once
// The input-source task: the one loop of a running Node that decides where keyboard and pointer
// input goes. It owns the Layout canvas, where the pointer is (the Hop state), the Input lease,
// this Node's Focus Node part and the Portal decision; nothing else touches them, so the state
// has no lock. Each pass waits for the first ready input (stop, crossing previews, Mesh events,
// replica changes, local input, captured input, three intervals, the desktop state, the lease's
// hand-over deadline and the previews' expiry), handles it to the end and runs the end-of-pass
// steps. The intervals are armed only while they have work: the 8 ms pointer flush while a
// position waits, the 16 ms Portal tick while an attempt exists, the 100 ms release retry while
// held input could not be released. An idle Node wakes for nothing.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/nearest.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/domain/pointer_motion.hpp"
#include "quillmere/ipc/requests.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/hop.hpp"
#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/input_lease.hpp"
#include "quillmere/node/input_parts.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/node/sending.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/portals/decide.hpp"
#include "quillmere/portals/drive.hpp"
#include "quillmere/portals/previews.hpp"

namespace quillmere::node {

namespace texts {
inline constexpr std::string_view route_failed = "could not route input";
inline constexpr std::string_view queued_hop_failed =
    "could not apply a Hop queued during an Input handover";
inline constexpr std::string_view place_after_topology_failed =
    "could not place remote Focus after a Topology change";
inline constexpr std::string_view remote_input_failed =
    "could not apply input from the Input source";
inline constexpr std::string_view stop_remote_focus_failed =
    "could not stop remote Focus on a Node that cannot insert";
inline constexpr std::string_view place_failed = "could not place remote Focus";
}  // namespace texts

// The input intervals.
inline constexpr base::clock::Duration pointer_flush_interval = std::chrono::milliseconds(8);
inline constexpr base::clock::Duration portal_tick_interval = std::chrono::milliseconds(16);
inline constexpr base::clock::Duration release_retry_interval = std::chrono::milliseconds(100);

// The receiving ends the task owns; the senders stay with their owners.
struct LoopInputs {
  base::async::Receiver<std::monostate> stop;
  base::async::Receiver<PreviewItem> previews;
  base::async::Receiver<mesh::MeshEvent> events;
  base::async::WatchReceiver<std::shared_ptr<const mesh::ReplicaView>> views;
  base::async::Receiver<LocalInput> local;
  base::async::WatchReceiver<bool> desktop_state;
};

// Where this Node sends its input: the Focus Node, the focused Screen, the pointer there, and
// this Node's own Screen and position to come back to.
using FocusState = HopState;

// A Hop the capture made itself, mapped onto its source Screen.
struct HopSample {
  PointerSample sample;  // the mapped point and delta on the source Screen
  domain::PlannedHop hop;
};

// A captured event converted to the Layout canvas.
using ConvertedInput = std::variant<PointerSample, HopSample, platform::captured::Key>;
// One local input event as Focus coordination applies it.
using LocalEvent = std::variant<PointerPosition, PointerSample, HopSample, platform::captured::Key>;

// What a pointer sample did: the point beyond the focused Screen when the pointer left it, and
// the sample as the corner drift left it.
struct SampleOutcome {
  std::optional<domain::Point> crossing;
  PointerSample sample;
};

class InputSource;

namespace input_source {

// The task body: returns on stop or when the Mesh events, the replica views or the local input
// end; an error only when, after a failed pass, returning Focus to this Node failed too. The stop
// steps run however it returns.
asio::awaitable<std::expected<void, HopError>> run(std::shared_ptr<InputSource> state,
                                                   LoopInputs inputs);

}  // namespace input_source

// The input-source state. Each part keeps its own rules (input_parts.hpp); what is left here is
// where the pointer is, the Topology input is routed on, and the steps that need several parts.
class InputSource {
 public:
  InputSource(std::string node_id, domain::Topology topology, const domain::Screen& own,
              FocusNode focus, Sender sender, std::shared_ptr<mesh::Replica> replica,
              base::async::Watch<protocol::registers::ClipboardPolicy> flags,
              base::async::Watch<InputSourceStatus> status);
  // Ends Focus on this Node and shows the cursor, however the task ended.
  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  // ---- what the Node's start attaches before the task runs

  // The connection manager's links, for answers the manager carries back; none in tests.
  void attach_links(mesh::MeshLinks links) { mesh_links_ = std::move(links); }
  // This Node's displays, for arrangement requests; none: display editing is unavailable.
  void attach_displays(std::shared_ptr<platform::Displays> displays) {
    displays_ = std::move(displays);
  }
  // The capture session and the desktop a new one comes from when it ends; `can_insert`: the
  // capture is usable, so this Node can take Focus; `desktop_accepts`: the desktop takes
  // inserted input now.
  void attach_capture(std::shared_ptr<platform::CaptureSession> session,
                      std::shared_ptr<platform::Desktop> desktop, bool can_insert,
                      bool desktop_accepts) {
    capture_.attach(std::move(session), std::move(desktop));
    placement_.start(can_insert, desktop_accepts);
  }
  // The Portal state this Node draws its attempts with; without it this Node draws no Portals
  // (attempts still reach the members). The Portal of an attempt this Node starts is picked from
  // the catalogue by the Group's Portal choice and settings as the replica last published them.
  void attach_portals(std::shared_ptr<portals::PortalState> drawn,
                      std::shared_ptr<const portals::SharedCatalogue> catalogue);
  // Where crossing previews are drawn; without it previews are neither kept nor drawn.
  void attach_previews(base::clock::Duration lifetime,
                       std::shared_ptr<platform::PortalOutput> output) {
    previews_.emplace(lifetime, std::move(output));
  }
  // The layout-toggle chords; the service replaces them while the Node runs.
  void set_layout_toggle(domain::LayoutToggleConfig toggle) {
    layout_toggle_.set(std::move(toggle));
  }
  base::async::Watch<domain::LayoutToggleConfig> layout_toggle() const { return layout_toggle_; }

  // ---- who this Node is and what it talks to

  const std::string& node_id() const { return node_id_; }
  const Sender& sender() const { return sender_; }
  const std::shared_ptr<mesh::Replica>& replica() const { return replica_; }
  const std::optional<mesh::MeshLinks>& mesh_links() const { return mesh_links_; }
  const std::shared_ptr<platform::Displays>& displays() const { return displays_; }
  platform::InputBackend& input() const { return placement_.backend(); }

  // ---- the parts

  // The parts are read here and changed only by the steps below and by the task's loop (tests
  // set a part up through InputSourceAccess, node/testing).
  const PublishedStatus& status() const { return status_; }
  const PortalAttempts& attempts() const { return attempts_; }
  const FocusPlacement& placement() const { return placement_; }
  const InputLease& lease() const { return lease_.lease(); }
  const HandoverInput& handover_input() const { return handover_input_; }
  const OwnCapture& capture() const { return capture_; }
  // Stored crossing previews; none: previews are not drawn on this Node.
  const portals::CrossingPreviews* previews() const { return previews_ ? &*previews_ : nullptr; }

  // ---- the Topology input is routed on

  const domain::Topology& topology() const { return topology_; }
  // Installs a changed Topology and returns the one it replaces.
  domain::Topology replace_topology(domain::Topology next);
  // Raised on every change of the Topology's Screens.
  std::uint64_t topology_changes() const { return topology_changes_; }

  // ---- where the pointer is

  // Where the pointer is and which Node has Focus.
  const HopState& hop() const { return hop_; }
  // A pointer position that was not admitted yet (Layout millimetres); a newer one replaces it.
  void queue_hop(domain::Point at) { queued_hop_ = at; }
  const std::optional<domain::Point>& queued_hop() const { return queued_hop_; }
  std::optional<domain::Point> take_queued_hop() {
    return std::exchange(queued_hop_, std::nullopt);
  }
  void drop_queued_hop() { queued_hop_.reset(); }
  // The layout-toggle chord starts over.
  void rearm_chord() { chord_ = ChordState::Armed; }
  // Forwards one local key change to the Focus Node, the layout-toggle chord included.
  void send_key(const platform::captured::Key& key);
  // Input that may not be routed now is kept for the Input source this Node is about to become
  // while the lease is on its way here; otherwise it is dropped.
  void keep_for_handover(const platform::CapturedInput& input) {
    if (handover_under_way()) handover_input_.keep(input);
  }

  // Passes of the loop so far; an idle Node adds none.
  std::uint64_t passes() const { return passes_; }
  void count_pass() { ++passes_; }

  bool holding() const { return lease_.holding(); }
  // This Node's capture runs and the lease is on its way here: this Node asked the holder for it,
  // or holds it without acting as the Input source yet.
  bool handover_under_way() const;
  // Since when this Node acts as the Input source.
  std::optional<base::clock::TimePoint> holding_since() const { return lease_.since(); }
  bool focus_is_local() const { return hop_.focused_node == node_id_; }

  // Starts acting as the Input source once this Node holds a settled lease: the pointer is put
  // at the lease's position, Focus entered when it is on this Node, and the desktop settings sent
  // again.
  void begin_holding();
  // Broadcasts the Focus when it moved while this Node holds the lease, then publishes.
  void sync_focus();
  // Publishes the status readers see; they wake only on a change.
  void publish_status();
  // Copies the Group's clipboard policy from the replica view; true when it changed.
  bool apply_clipboard_policy(const mesh::ReplicaView& view);
  // True while the capture status carries no reason why it does not run.
  bool capture_running() const { return status_.capture_running(); }
  // Whether the published capture is not running yet but can start by itself later (the service's
  // relay, once a session helper attaches): only then is it looked at every 100 ms.
  bool awaiting_capture() const {
    return !capture_running() && capture_.session() && capture_.session()->starts_later();
  }
  // Whether a capture published as not running now runs: its state is read in this process,
  // nothing is asked of it.
  bool capture_came_up() const {
    return !capture_running() && capture_.session() && !capture_.session()->state().unavailable;
  }
  // Ends every Portal attempt and routes the endings.
  void end_all_attempts(base::clock::TimePoint now);
  // Ends every attempt when one has a Screen of the member.
  void end_attempts_of_member(std::string_view member, base::clock::TimePoint now);
  // The 16 ms Portal tick.
  void recede_tick(base::clock::TimePoint now);
  // The desktop's accepts-insertion flag changed.
  void insertion_changed(bool desktop_accepts);
  // Points the Hop state at the system pointer when the capture knows where it is and it lies on
  // one of this Node's displays.
  void adopt_system_pointer();
  // Sends the attempt events to both Nodes of each crossing.
  void route_portal_events(const portals::AttemptEvents& events, base::clock::TimePoint now);

  // ---- Focus coordination (focus_coordination.cpp): the steps that decide where this Node's
  // input goes and keep the Focus record, the Input lease and the local capture in step. A Node
  // that lost its Focus Node takes Focus back onto its own Screens; a Hop that arrives while the
  // Input source role is being handed over is queued and driven once the hand-over completes.
  // Each runs on the input-source task, one step at a time; they wait only for the capture.

  // Takes a Focus the lease yielded. `announced`: it came in a Focus message of its Input source,
  // or from this Node's own takeover; false for lease data and the hand-over at the deadline.
  asio::awaitable<void> coordinate_focus(Focus focus, bool announced);
  // Takes the lease with epoch 1 when nobody holds it and the rules say this Node must.
  asio::awaitable<void> claim_free_lease();
  // Whether a local input event taken at `at` may be routed now. `fresh`: a Hop event while this
  // Node holds the lease with nothing pressed, which skips the age test.
  asio::awaitable<bool> admit_input(base::clock::TimePoint at, bool fresh);
  asio::awaitable<void> sync_capture_state();
  // Drives the queued Hop once this Node is the Input source.
  asio::awaitable<std::expected<void, std::string>> apply_queued_hop();
  // Returns Focus home when the Focus Node can no longer take it.
  asio::awaitable<void> leave_refusing_node();
  asio::awaitable<std::expected<void, std::string>> return_focus();
  asio::awaitable<void> reset_lease();
  // Delivers the keys and buttons kept while the lease came to this Node, once it is the Input
  // source: to the Focus Node, in order; on this Node's own desktop they are inserted, and what
  // is still down is released there too, since the capture keeps the physical release of a key
  // it held back.
  asio::awaitable<void> deliver_kept_input();
  // One admitted local event that is not a direct Hop: pointer position, motion, capture Hop,
  // key.
  asio::awaitable<std::expected<void, std::string>> apply_local_input(const LocalEvent& event);
  // Keeps the capture in line with this Node's own displays and the Focus: its crossing settings
  // and whether it suppresses local input.
  asio::awaitable<void> sync_own_displays();

  // ---- Portal attempt messages and local Focus (coordination.cpp)

  // Applies one Portal attempt message (kinds 11 to 14) to this Node's Portal state; `decider` is
  // the Node that decided the attempt. Other kinds are ignored.
  void apply_portal_message(const std::string& decider, const PeerMessage& message,
                            base::clock::TimePoint now);
  // Removes every attempt drawn on this Node.
  void clear_portal_attempts();
  // Brings Focus back to one of this Node's own Screens, giving the local pointer back from a
  // remote Focus Node first; fails with "This Node has no Screen in the Topology".
  asio::awaitable<std::expected<void, std::string>> restore_local_focus();
  // When the pixel point lies on the system display of one of this Node's Screens other than the
  // focused one, moves Focus there; true when it moved.
  bool follow_system_cursor(domain::Point pixel);

  // ---- Hop driving (hop_driving.cpp) and pointer samples (pointer_sample.cpp)

  // Carries the pointer to its new Layout point: it stays on the focused Screen, or Hops to the
  // Screen beyond the edge it crossed (on this Node or another), tells the Portal decision of the
  // crossing and announces the new Focus. `sample`: the motion that moved it, when there was
  // one; `capture_hop`: the capture already carried the pointer onto that target. Fails with the
  // failure of bringing Focus home, or with the invariant that broke.
  asio::awaitable<std::expected<void, std::string>> drive_hop(
      domain::Point pointer, std::optional<PointerSample> sample,
      std::optional<domain::HopTarget> capture_hop);
  // Moves the pointer by one sample; fails with "Focused Screen is missing".
  [[nodiscard]] std::expected<SampleOutcome, std::string> apply_pointer_sample(
      const PointerSample& sample);

  // ---- recovery (recovery.cpp): input never stays with a Node that nobody drives

  // Takes a Focus as the lease's and announces it.
  asio::awaitable<void> adopt_focus(Focus focus);
  // The lease's Input source is neither this Node nor linked: ask its Focus Node for the
  // position, or take over at once.
  asio::awaitable<void> recover_input_source();
  // Makes this Node the Input source with the next epoch; nothing at the largest epoch.
  asio::awaitable<void> take_over(std::optional<protocol::messages::ScreenPoint> reported);

  // ---- crossing previews (previews.cpp); each does nothing while no previews are attached

  // Stores or ends this Node's own preview, tells every member and redraws.
  void apply_local_preview(const PreviewItem& update);
  // Takes the crossing messages of members (consumed: none comes back) and drops the previews of
  // a member that left; every other event comes back unchanged.
  std::optional<mesh::MeshEvent> filter_member_message(mesh::MeshEvent event);
  // Removes the previews whose deadline has come and redraws.
  void expire_previews();
  // Sends the strips of every stored preview against the current Topology.
  void redraw_previews();
  std::optional<base::clock::TimePoint> next_preview_deadline() const;
  // Drops every preview; one empty strip list goes out when strips were shown.
  void clear_previews();

 private:
  // The task's loop (input_source.cpp): it runs the passes and their handlers.
  class Loop;
  friend asio::awaitable<std::expected<void, HopError>> input_source::run(
      std::shared_ptr<InputSource> state, LoopInputs inputs);
  // The one way in for tests that set the parts up.
  friend class InputSourceAccess;

  // Ends the live Portal attempt and routes its events.
  void end_live_attempt();
  // Inserts kept input on this Node's own desktop, releasing what stays down.
  void insert_kept_locally(const std::vector<platform::CapturedInput>& kept);

  // ---- the steps of drive_hop (hop_driving.cpp)

  struct CrossingPath;
  // The Layout point the pointer arrives at, or how the Hop ends without one.
  using Arrival = std::expected<domain::Point, std::expected<void, std::string>>;
  // No Screen lies beyond the pointer: it stays on the focused Screen, and a live Portal attempt
  // ends.
  asio::awaitable<void> stay_on_screen(const domain::Screen& focused, domain::Point pointer,
                                       const std::optional<domain::Point>& pixel, bool remote);
  // How the pointer crosses to `target`; none when the capture carries it there itself.
  std::optional<CrossingPath> crossing_path(const mesh::ReplicaView& view,
                                            const domain::Screen& focused,
                                            const domain::Screen& target, domain::Point pointer,
                                            const std::optional<domain::Point>& pixel,
                                            const domain::HopTarget& target_hop, bool capture_hop,
                                            bool remote) const;
  // The pointer enters one of this Node's own Screens: the capture lets it go there, and the
  // input backend enters the Screen.
  asio::awaitable<Arrival> arrive_here(const domain::Screen& target, const CrossingPath& path,
                                       const std::optional<domain::Point>& pixel, bool capture_hop,
                                       bool remote);
  // The pointer goes to another Node's Screen: the capture grabs local input, unless the target
  // cannot take Focus, in which case the pointer stays.
  asio::awaitable<Arrival> arrive_elsewhere(const domain::Screen& focused,
                                            const domain::Screen& target, const CrossingPath& path,
                                            domain::Point pointer,
                                            const std::optional<domain::Point>& pixel, bool remote);
  // The crossing itself: the Portal decision learns of it, the Hop state moves to the target,
  // and the new Focus is announced to the members.
  std::expected<void, std::string> announce_crossing(const mesh::ReplicaView& view,
                                                     const domain::Screen& focused,
                                                     const domain::Screen& target,
                                                     domain::Point pointer, domain::Point arrival,
                                                     const std::optional<PointerSample>& sample,
                                                     const CrossingPath& path, bool remote);

  std::string node_id_;
  Sender sender_;
  std::shared_ptr<mesh::Replica> replica_;
  std::optional<mesh::MeshLinks> mesh_links_;
  std::shared_ptr<platform::Displays> displays_;
  domain::Topology topology_;
  std::uint64_t topology_changes_ = 0;
  HopState hop_;
  std::optional<domain::Point> queued_hop_;
  ChordState chord_ = ChordState::Armed;
  base::async::Watch<domain::LayoutToggleConfig> layout_toggle_{domain::LayoutToggleConfig{}};
  PublishedStatus status_;
  PortalAttempts attempts_;
  FocusPlacement placement_;
  LeaseHolding lease_;
  HandoverInput handover_input_;
  OwnCapture capture_;
  std::optional<portals::CrossingPreviews> previews_;
  std::uint64_t passes_ = 0;
};

}  // namespace quillmere::node
