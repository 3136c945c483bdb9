#pragma once
// Local pointer samples on the Input source: captured events become samples of the focused
// Screen in Layout millimetres; motion bends along a corner drift for a moment after a Hop past a
// Screen's corner; the pointer moves on the focused Screen (through the desktop, or by Pointer
// messages to a remote Focus Node); a pointer leaving the Screen is detected; and every sample
// feeds the Portal decision together with the Screen the pointer is heading for.

#include <optional>
#include <string>
#include <variant>

#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/pointer_motion.hpp"
#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/platform/desktop.hpp"

namespace quillmere::node {

// Velocity time step of a timed sample: the seconds since the previous timed one (1/60 s when
// there is none or it is not above 0.5 ms), limited to 0.5..50 ms.
double sample_dt(const std::optional<base::clock::TimePoint>& previous, base::clock::TimePoint at);

namespace hop {

// A captured event as a sample of the focused Screen; none when it does not map.
std::optional<ConvertedInput> convert_sample(const InputSource& state,
                                             const platform::CapturedInput& event);

// Follows the system's own move onto another of this Node's displays: true when Focus moved to
// the Screen whose display holds the desktop position.
bool switch_local_display(const domain::Topology& topology, std::string_view own_node_id,
                          HopState& hop, platform::InputBackend& input, domain::Point desktop);

}  // namespace hop

namespace corner_drift {

// The drift after a Hop from `source` into `target` at the crossing point; none unless the target
// lies beside the source and the crossing point does not face the target's span.
std::optional<CornerDrift> arm(const domain::Screen& source, const domain::Screen& target, double x,
                               double y, base::clock::TimePoint now);

struct Adjusted {
  PointerSample sample;
  bool moved = false;  // the drift moved the pointer
};
// Bends a motion sample along the drift, or switches the drift off. `attempt_waiting`: the Portal
// decision has an attempt waiting for its end; `threshold`: the speed (display pixels per second)
// the push must reach.
Adjusted adjust(HopState& hop, const PointerSample& sample, const domain::Screen& focused,
                bool attempt_waiting, double threshold);

}  // namespace corner_drift
}  // namespace quillmere::node
