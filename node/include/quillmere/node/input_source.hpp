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
#include <variant>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/ipc/requests.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/hop.hpp"
#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/input_lease.hpp"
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

struct InputSource {
  InputSource(std::string node_id, domain::Topology topology, const domain::Screen& own,
              FocusNode focus, Sender sender, std::shared_ptr<mesh::Replica> replica,
              base::async::Watch<protocol::registers::ClipboardPolicy> flags,
              base::async::Watch<InputSourceStatus> status);
  // Ends Focus on this Node and shows the cursor, however the task ended.
  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  std::string node_id;
  Sender sender;
  std::shared_ptr<mesh::Replica> replica;
  // The connection manager's links, for answers the manager carries back; none in tests.
  std::optional<mesh::MeshLinks> mesh_links;
  // This Node's displays, for arrangement requests; none: display editing is unavailable.
  std::shared_ptr<platform::Displays> displays;
  domain::Topology topology;
  // Raised on every change of the Topology's Screens.
  std::uint64_t topology_changes = 0;
  // Where the pointer is and which Node has Focus.
  HopState hop;
  FocusNode focus_node;
  std::shared_ptr<platform::InputBackend> input;
  std::shared_ptr<platform::CaptureSession> capture;
  // Where a new capture comes from when one that does not recover by itself ended; none: an
  // ended capture is not replaced.
  std::shared_ptr<platform::Desktop> desktop;
  InputLease lease;
  // The Mesh the lease belongs to, as the replica's view last named it. A Node that joins
  // another Group sees that Group's view before the join event reaches this task: a lease of
  // its old Group must not act in the new one meanwhile.
  std::optional<std::string> mesh_hash;
  // Set while this Node acts as the Input source: since when.
  std::optional<base::clock::TimePoint> input_source_since;
  // A pointer position that was not admitted yet (Layout millimetres).
  std::optional<domain::Point> queued_hop;
  ChordState chord = ChordState::Armed;
  // The layout-toggle chords; the service replaces them while the Node runs.
  base::async::Watch<domain::LayoutToggleConfig> layout_toggle{domain::LayoutToggleConfig{}};
  bool accepts_insertion = false;
  // The suppression last confirmed by the capture; none forces the next call.
  std::optional<bool> suppressed;
  // The crossing settings last applied for this Node's own displays; none sends them again.
  std::optional<DesktopSettings> own_display_plan;
  // When the capture last carried out a Hop itself.
  std::optional<base::clock::TimePoint> last_capture_hop;
  // The capture accepted this Node's own display plan: it carries the pointer across this
  // Node's own Screens itself.
  bool own_displays = false;
  // The desktop's accepts-insertion flag as last read from its state watch.
  bool desktop_accepts = true;
  portals::Decide decide;
  // Picks the Portal of a new attempt.
  portals::Chooser chooser = [] { return portals::PortalPick{}; };
  std::shared_ptr<portals::PortalState> portals;  // may be null: no Portal drawing
  std::optional<portals::CrossingPreviews> previews;
  base::async::Watch<protocol::registers::ClipboardPolicy> flags;
  base::async::Watch<InputSourceStatus> status;
  // Passes of the loop so far; an idle Node adds none.
  std::uint64_t passes = 0;

  bool holding() const { return input_source_since.has_value(); }
  bool focus_is_local() const { return hop.focused_node == node_id; }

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
  bool capture_running() const;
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
};

namespace input_source {

// The task body: returns on stop or when the Mesh events, the replica views or the local input
// end; an error only when, after a failed pass, returning Focus to this Node failed too. The stop
// steps run however it returns.
asio::awaitable<std::expected<void, HopError>> run(std::shared_ptr<InputSource> state,
                                                   LoopInputs inputs);

}  // namespace input_source

}  // namespace quillmere::node
