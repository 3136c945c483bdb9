#pragma once
// Focus coordination: the part of the input-source state that decides where this Node's input
// goes, and the steps that keep the Focus record, the Input lease and the local capture in step.
// A Node that lost its Focus Node takes Focus back onto its own Screens; a Hop that arrives while
// the Input source role is being handed over is queued and driven once the hand-over completes.
//
// Everything here runs on the input-source task, one step at a time; the steps wait only for the
// capture. The task's state is an InputSourceState (its loop state derives from it), and its
// handlers call these steps.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/nearest.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/domain/pointer_motion.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/hop.hpp"
#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/input_lease.hpp"
#include "quillmere/node/runtime.hpp"
#include "quillmere/node/sending.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/portals/decide.hpp"
#include "quillmere/portals/drive.hpp"
#include "quillmere/portals/previews.hpp"

namespace quillmere::node {

// Where this Node sends its input: the Focus Node, the focused Screen, the pointer there, and
// this Node's own Screen and position to come back to.
using FocusState = HopState;

// A Hop the capture made itself, mapped onto its source Screen.
struct HopSample {
  PointerSample sample;  // the mapped point and delta on the source Screen
  PlannedHop hop;
};

// An absolute pointer position on the Layout canvas.
struct PointerPosition {
  Point at;
};

// A captured event converted to the Layout canvas.
using ConvertedInput = std::variant<PointerSample, HopSample, platform::captured::Key>;
// One local input event as Focus coordination applies it.
using LocalEvent = std::variant<PointerPosition, PointerSample, HopSample, platform::captured::Key>;

// The capture's suppression of local input as last confirmed; Unset forces the next request.
enum class Suppression : std::uint8_t { Off = 0, On = 1, Unset = 2 };

// What the coordination, Hop and recovery steps work on.
struct InputSourceState {
  Sender sender;
  Topology topology;
  FocusState focus;
  InputLease lease;
  std::optional<FocusNode> focus_node;
  // The started capture (null before it started) and the desktop's insertion.
  std::shared_ptr<platform::CaptureSession> capture;
  std::shared_ptr<platform::InputBackend> input;
  std::shared_ptr<const mesh::ReplicaView> view;
  // Set while this Node is the Input source: the instant it became one.
  std::optional<clock::TimePoint> input_source_since;
  // A pointer position that was not admitted yet and waits to be driven (the newest only).
  std::optional<Point> queued_hop;
  // When the capture last carried out a Hop itself.
  std::optional<clock::TimePoint> last_capture_hop;
  bool accepts_insertion = false;
  Suppression suppression = Suppression::Unset;
  ChordState chord = ChordState::Armed;
  // The crossing settings the capture last accepted for this Node's own displays.
  std::optional<DesktopSettings> own_displays_cache;
  // The capture carries the pointer across this Node's own Screens itself.
  bool own_displays = false;
  std::uint64_t topology_generation = 0;
  portals::Decide decision;
  // The attempts drawn on this Node's Screens; null where no Portal drive runs.
  std::shared_ptr<portals::PortalState> portals;
  // The crossing previews shown on this Node; null where none are shown.
  std::shared_ptr<portals::CrossingPreviews> previews;
  // Picks the Portal of a new attempt.
  portals::Chooser chooser = [] { return portals::PortalPick{}; };
  LayoutToggleConfig toggle;
  // The desktop's own accepts-insertion flag, as last read from its state watch.
  bool desktop_accepts = true;
  // The published input-source state; null when nobody reads it.
  async::Watch<InputSourceStatus>* status = nullptr;

  const std::string& own_id() const { return sender.own_node_id; }
  bool is_input_source() const { return input_source_since.has_value(); }
  bool focus_remote() const { return focus.focused_node != own_id(); }
  // The lease names this Node as Input source and came settled (announced).
  bool lease_is_ours() const;
  // The capture status in the published state carries no message.
  bool state_has_no_hold() const;
  // Stores the state's published fields.
  void publish() const;
};

namespace coordination {

// Takes a Focus the lease yielded. `announced`: it came in a Focus message of its Input source,
// or from this Node's own takeover; false for lease data and the hand-over at the deadline.
asio::awaitable<void> coordinate_focus(InputSourceState& state, Focus focus, bool announced);
// Takes the lease with epoch 1 when nobody holds it and the rules say this Node must.
asio::awaitable<void> claim_free_lease(InputSourceState& state);
// Whether a local input event taken at `at` may be routed now. `fresh`: a Hop event while this
// Node holds the lease with nothing pressed, which skips the age test.
asio::awaitable<bool> admit_input(InputSourceState& state, clock::TimePoint at, bool fresh);
asio::awaitable<void> sync_capture_state(InputSourceState& state);
// Drives the queued Hop once this Node is the Input source.
asio::awaitable<std::expected<void, std::string>> apply_queued_hop(InputSourceState& state);
// Returns Focus home when the Focus Node can no longer take it.
asio::awaitable<void> leave_refusing_node(InputSourceState& state);
asio::awaitable<std::expected<void, std::string>> return_focus(InputSourceState& state);
asio::awaitable<void> reset_lease(InputSourceState& state);
// One admitted local event that is not a direct Hop: pointer position, motion, capture Hop, key.
asio::awaitable<std::expected<void, std::string>> apply_local_input(InputSourceState& state,
                                                                    const LocalEvent& event);
// Completes taking over the lease this Node was handed: the Focus state moves to the lease's
// Screen and position, the desktop enters it when Focus is here, and this Node becomes the
// Input source.
void resume_lease_position(InputSourceState& state);

// Recomputes accepts_insertion from the desktop's flag and the capture status; on a change the
// Focus Node part lets go of Focus when this Node can no longer insert, and the members are told.
void update_insertion_state(InputSourceState& state, bool desktop_accepts);
// Puts the Focus state where the system pointer is, when it stands on one of this Node's Screens.
void follow_cursor(InputSourceState& state);

// Applies one Portal attempt message (kinds 11 to 14) to this Node's Portal state; `decider` is
// the Node that decided the attempt. Other kinds are ignored.
void apply_portal_message(InputSourceState& state, const std::string& decider,
                          const PeerMessage& message, clock::TimePoint now);
// Removes every attempt drawn on this Node.
void clear_portal_attempts(InputSourceState& state);
// Ends every attempt of this Node's decision and routes the endings.
void reset_portal_decision(InputSourceState& state);
// Routes attempt events to the Nodes of their two Screens.
void route_portal_events(InputSourceState& state, const portals::AttemptEvents& events,
                         clock::TimePoint now);

}  // namespace coordination

namespace hop {
// Carries the pointer to its new Layout point: it stays on the focused Screen, or Hops to the
// Screen beyond the edge it crossed (on this Node or another), tells the Portal decision of the
// crossing and announces the new Focus. `sample`: the motion that moved it, when there was one;
// `capture_hop`: the capture already carried the pointer onto that target. Fails with the
// failure of bringing Focus home, or with the invariant that broke.
asio::awaitable<std::expected<void, std::string>> drive_hop(InputSourceState& state, Point pointer,
                                                            std::optional<PointerSample> sample,
                                                            std::optional<HopTarget> capture_hop);
}  // namespace hop

namespace own_displays {
// Keeps the capture in line with this Node's own displays and the Focus: its crossing settings
// and whether it suppresses local input.
asio::awaitable<void> sync(InputSourceState& state);
}  // namespace own_displays

namespace routing {
// Brings Focus back to one of this Node's own Screens, giving the local pointer back from a
// remote Focus Node first; fails with "This Node has no Screen in the Topology".
asio::awaitable<std::expected<void, std::string>> restore_local_focus(InputSourceState& state);
// When the pixel point lies on the system display of one of this Node's Screens other than the
// focused one, moves Focus there; true when it moved.
bool follow_system_cursor(InputSourceState& state, Point pixel);
}  // namespace routing

namespace recovery {
// Takes a Focus as the lease's and announces it.
asio::awaitable<void> adopt_focus(InputSourceState& state, Focus focus);
// The lease's Input source is neither this Node nor linked: ask its Focus Node for the position,
// or take over at once.
asio::awaitable<void> recover_input_source(InputSourceState& state);
// Makes this Node the Input source with the next epoch; nothing at the largest epoch.
asio::awaitable<void> take_over(InputSourceState& state,
                                std::optional<messages::ScreenPoint> reported);
}  // namespace recovery

}  // namespace quillmere::node
