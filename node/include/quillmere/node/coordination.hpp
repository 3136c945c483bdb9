#pragma once
// Focus coordination, Hop driving and recovery: the steps that decide where this Node's input
// goes and keep the Focus record, the Input lease and the local capture in step.
// A Node that lost its Focus Node takes Focus back onto its own Screens; a Hop that arrives while
// the Input source role is being handed over is queued and driven once the hand-over completes.
//
// Everything here runs on the input-source task, one step at a time, on its state; the steps
// wait only for the capture. The task's handlers call them.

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
#include "quillmere/node/input_source.hpp"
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
  domain::PlannedHop hop;
};

// A captured event converted to the Layout canvas.
using ConvertedInput = std::variant<PointerSample, HopSample, platform::captured::Key>;
// One local input event as Focus coordination applies it.
using LocalEvent = std::variant<PointerPosition, PointerSample, HopSample, platform::captured::Key>;

namespace coordination {

// Takes a Focus the lease yielded. `announced`: it came in a Focus message of its Input source,
// or from this Node's own takeover; false for lease data and the hand-over at the deadline.
asio::awaitable<void> coordinate_focus(InputSource& state, Focus focus, bool announced);
// Takes the lease with epoch 1 when nobody holds it and the rules say this Node must.
asio::awaitable<void> claim_free_lease(InputSource& state);
// Whether a local input event taken at `at` may be routed now. `fresh`: a Hop event while this
// Node holds the lease with nothing pressed, which skips the age test.
asio::awaitable<bool> admit_input(InputSource& state, base::clock::TimePoint at, bool fresh);
asio::awaitable<void> sync_capture_state(InputSource& state);
// Drives the queued Hop once this Node is the Input source.
asio::awaitable<std::expected<void, std::string>> apply_queued_hop(InputSource& state);
// Returns Focus home when the Focus Node can no longer take it.
asio::awaitable<void> leave_refusing_node(InputSource& state);
asio::awaitable<std::expected<void, std::string>> return_focus(InputSource& state);
asio::awaitable<void> reset_lease(InputSource& state);
// Delivers the keys and buttons kept while the lease came to this Node, once it is the Input
// source: to the Focus Node, in order; on this Node's own desktop they are inserted, and what is
// still down is released there too, since the capture keeps the physical release of a key it held
// back.
asio::awaitable<void> deliver_kept_input(InputSource& state);
// One admitted local event that is not a direct Hop: pointer position, motion, capture Hop, key.
asio::awaitable<std::expected<void, std::string>> apply_local_input(InputSource& state,
                                                                    const LocalEvent& event);

// Applies one Portal attempt message (kinds 11 to 14) to this Node's Portal state; `decider` is
// the Node that decided the attempt. Other kinds are ignored.
void apply_portal_message(InputSource& state, const std::string& decider,
                          const PeerMessage& message, base::clock::TimePoint now);
// Removes every attempt drawn on this Node.
void clear_portal_attempts(InputSource& state);

}  // namespace coordination

namespace hop {
// Carries the pointer to its new Layout point: it stays on the focused Screen, or Hops to the
// Screen beyond the edge it crossed (on this Node or another), tells the Portal decision of the
// crossing and announces the new Focus. `sample`: the motion that moved it, when there was one;
// `capture_hop`: the capture already carried the pointer onto that target. Fails with the
// failure of bringing Focus home, or with the invariant that broke.
asio::awaitable<std::expected<void, std::string>> drive_hop(
    InputSource& state, domain::Point pointer, std::optional<PointerSample> sample,
    std::optional<domain::HopTarget> capture_hop);
}  // namespace hop

namespace own_displays {
// Keeps the capture in line with this Node's own displays and the Focus: its crossing settings
// and whether it suppresses local input.
asio::awaitable<void> sync(InputSource& state);
}  // namespace own_displays

namespace routing {
// Brings Focus back to one of this Node's own Screens, giving the local pointer back from a
// remote Focus Node first; fails with "This Node has no Screen in the Topology".
asio::awaitable<std::expected<void, std::string>> restore_local_focus(InputSource& state);
// When the pixel point lies on the system display of one of this Node's Screens other than the
// focused one, moves Focus there; true when it moved.
bool follow_system_cursor(InputSource& state, domain::Point pixel);
}  // namespace routing

namespace recovery {
// Takes a Focus as the lease's and announces it.
asio::awaitable<void> adopt_focus(InputSource& state, Focus focus);
// The lease's Input source is neither this Node nor linked: ask its Focus Node for the position,
// or take over at once.
asio::awaitable<void> recover_input_source(InputSource& state);
// Makes this Node the Input source with the next epoch; nothing at the largest epoch.
asio::awaitable<void> take_over(InputSource& state,
                                std::optional<protocol::messages::ScreenPoint> reported);
}  // namespace recovery

}  // namespace quillmere::node
