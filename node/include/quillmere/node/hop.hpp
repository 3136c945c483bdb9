#pragma once
// The helpers around a Hop: the Screen beyond a point, the pixel scale of a Portal on the target,
// the Portal decision's step at the crossing, and the crossing settings this Node's capture gets
// for its own displays.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/nearest.hpp"
#include "quillmere/domain/pointer_motion.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/sending.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::node {

// ---- what the Hop helpers use of the Portal crossing decision (the Portal side owns it)

// A Hop from one Screen to another as the crossing decision takes it.
struct CrossingRecord {
  protocol::registers::PhaseTuning tuning;
  domain::Point exit;   // where the pointer left the source Screen
  domain::Point entry;  // where it entered the target Screen
  domain::Point scale;  // pixels per millimetre on the target, per axis
  domain::Screen source;
  domain::Screen target;
  base::clock::TimePoint at;  // the crossing's instant
};

// One event of the decision, for the Nodes of the attempt's two Screens: an attempt message
// (AttemptStart, AttemptStep, AttemptUpdate or AttemptEnd).
struct AttemptEvent {
  std::string source_node;
  std::string target_node;
  protocol::messages::PeerMessage message;
};

// The first entry of an attempt's message log: its kind and, for the kinds below 4 (those with
// which an attempt starts), the Portal window's span it carries.
struct AttemptLogStart {
  std::uint8_t kind = 0;
  double span = 0.0;
};

struct AttemptSummary {
  std::string source_node;
  std::string target_node;
  std::optional<AttemptLogStart> first;  // none for an empty log
};

class PortalDecision {
 public:
  virtual ~PortalDecision() = default;
  // Keeps the crossing a Hop is about to make.
  virtual void store_crossing(const CrossingRecord& crossing) = 0;
  // Records one timed pointer sample (its delta and instant), then remembers the sample's instant
  // and the crossing's instant as the previous ones.
  virtual void record_sample(domain::Point delta, base::clock::TimePoint sample_at,
                             base::clock::TimePoint crossing_at) = 0;
  virtual std::vector<AttemptEvent> observe_crossing(const CrossingRecord& crossing) = 0;
  // The attempts, oldest first.
  virtual std::vector<AttemptSummary> attempts() const = 0;
};

// The default span of a Portal window, millimetres.
inline constexpr double default_window_span = 120.0;

// ---- the crossing settings this Node's capture gets for its own displays

struct DesktopSettings {
  // The Nodes whose Screens may receive a Hop, sorted and distinct; empty unless computed.
  std::vector<std::string> accepting;
  double hop_speed = 0.0;
  double window_span = default_window_span;
  std::uint64_t topology_generation = 0;
  bool system_transitions = false;
  bool accepting_computed = false;
  bool physical_portal_size = false;
  bool operator==(const DesktopSettings&) const = default;
};

namespace hop {

// The Screen beyond a point outside the active Screen, among the Screens whose Node may take
// Focus: the crossing point on the active Screen's border clamped into the target.
// ActiveScreenNotFound when the active Screen is missing, NoHopTarget when nothing lies beyond.
[[nodiscard]] std::expected<domain::HopTarget, domain::NearestError> target_for_point(
    const domain::Topology& topology, std::string_view active_id, double x, double y,
    const Sender& sender);

// Pixels per millimetre of a Portal on the target Screen, per axis.
domain::Point screen_ratio(const domain::Topology& topology, std::string_view own_node_id,
                           const domain::Screen& target, bool focus_on_other_node,
                           const std::optional<DisplaySize>& sample_display);

protocol::registers::PhaseTuning read_shared_plan(const mesh::ReplicaView& view);

// The Portal decision's step at a Hop: a timed sample is recorded with the crossing first.
std::vector<AttemptEvent> apply_portal_step(PortalDecision& decision,
                                            const CrossingRecord& crossing,
                                            const PointerSample& sample);

// `holding`: this Node acts as the Input source; `topology_generation`: the input-source task's
// count of Topology changes.
DesktopSettings desktop_settings(const mesh::ReplicaView& view, const domain::Topology& topology,
                                 const HopState& hop, const Sender& sender,
                                 const PortalDecision& decision, bool holding,
                                 std::uint64_t topology_generation);

// What the capture is asked to do with crossings between this Node's own displays.
platform::OwnDisplaysMode desktop_request(const DesktopSettings& settings,
                                          std::string_view own_node_id,
                                          const domain::Topology& topology);

}  // namespace hop
}  // namespace quillmere::node
