#pragma once
// The crossing decision: sample by sample it decides whether the pointer is about to cross an edge
// of the Screen it is on toward a neighbouring Screen, and keeps, per attempt, the timed log of
// what happened (start, approaching, canceling, crossing, release, motion updates). Every
// operation returns the attempt events it produced, in order; the caller routes them to both
// Nodes of the crossing. The decision does no input or output, takes no lock and keeps no timer:
// it reads the time only from its arguments.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/portal_timing.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::portals {

using base::clock::Duration;
using base::clock::TimePoint;
using protocol::registers::PhaseTuning;

// The Portal an attempt shows, chosen once when it starts; it travels with the attempt's start to
// both Nodes.
using PortalPick = protocol::messages::AttemptLook;
// One timed message of an attempt's log (`time` is seconds after the attempt's start) and the log.
using CrossingMessage = domain::AttemptMessage;
using CrossingLog = std::vector<CrossingMessage>;

// The span of the built-in Portal window, for pairs without an attempt.
inline constexpr double default_window_span = 120.0;

// Device pixels per Layout millimetre along x and y.
struct Scale {
  double x = 1.0;
  double y = 1.0;
  bool operator==(const Scale&) const = default;
};

// What the decision produced: one of the four attempt messages between the Nodes of the crossing,
// with the Node of the source Screen and the Node of the target Screen. No event carries a time;
// every receiver stamps a message with its own clock.
using AttemptEventBody =
    std::variant<protocol::messages::AttemptStart, protocol::messages::AttemptStep,
                 protocol::messages::AttemptUpdate, protocol::messages::AttemptEnd>;
struct AttemptEvent {
  std::string source_node;
  std::string target_node;
  AttemptEventBody body;
  bool operator==(const AttemptEvent&) const = default;

  std::uint64_t attempt() const;
  protocol::messages::PeerMessage message() const;
};
using AttemptEvents = std::vector<AttemptEvent>;

// Gives the Portal of a new attempt.
using Chooser = std::function<PortalPick()>;

// One pointer sample on a local Screen. Positions and deltas are Layout millimetres.
struct Observation {
  PhaseTuning tuning;
  double dx = 0.0;
  double dy = 0.0;
  double x = 0.0;  // the pointer after the sample
  double y = 0.0;
  Scale scale;
  const domain::Screen* target =
      nullptr;  // the Screen beyond an edge along the pointer's motion, if any
  const domain::Topology* topology = nullptr;
  const domain::Screen* current = nullptr;  // the Screen the pointer is on
  TimePoint sample_time;
  TimePoint now;
  const Chooser* chooser = nullptr;
};

// One Hop from `source` to `target`: where the pointer left one and entered the other.
struct HopObservation {
  PhaseTuning tuning;
  domain::Point exit;
  domain::Point entry;
  Scale scale;
  const domain::Screen* source = nullptr;
  const domain::Screen* target = nullptr;
  TimePoint now;
  const Chooser* chooser = nullptr;
};

// How a crossing met the target Screen: beside the predicted point, at an angle past the target's
// corner, or straight through.
enum class CrossingKind : std::uint8_t { Shifted = 0, Diagonal = 1, Aligned = 2 };

enum class AttemptState : std::uint8_t { Live = 0, Ended = 1, Crossed = 2 };

struct Attempt {
  std::optional<double> crossing;  // lateral coordinate of the crossing, mm
  std::optional<double> finish;    // seconds after the start when the drawing has ended
  CrossingKind kind = CrossingKind::Aligned;
  double crossing_angle = 0.0;
  double entry = 0.0;  // lateral coordinate of the entry point on the target Screen
  std::string source_screen;
  std::string target_screen;
  std::string source_node;
  std::string target_node;
  CrossingLog log;
  TimePoint started;
  TimePoint last_seen;
  std::optional<TimePoint> last_update;
  std::uint64_t id = 0;
  bool changed = false;  // a phase message arrived since the last evaluation
  AttemptState state = AttemptState::Live;
};

// The pointer's recent motion: the sample ring and the smoothed velocity and direction.
struct MotionState {
  struct Sample {
    double dx = 0.0;
    double dy = 0.0;
    TimePoint time;
  };
  std::optional<domain::Point> velocity;   // mm per second
  std::optional<domain::Point> direction;  // exponential average of raw velocities
  double weight = 1.0;      // share of the average still stemming from its zero start
  std::deque<Sample> ring;  // oldest first, the last 60 ms

  // The average corrected for the share of its zero start.
  std::optional<domain::Point> normalised_direction() const;
};

// The instants of the previous call: the sample's and now.
struct PreviousTimes {
  TimePoint sample;
  TimePoint now;
};

namespace edges {
struct FacingEdge;
}

namespace measure {

// Records one sample: nothing when there was no previous sample or it is more than 55 ms old (the
// motion then starts afresh and the sample is not kept); otherwise the raw velocity, with the ring
// trimmed to 60 ms and the velocity and direction smoothed.
std::optional<domain::Point> record_sample(MotionState& motion,
                                           const std::optional<PreviousTimes>& previous, double dx,
                                           double dy, TimePoint sample_time,
                                           double direction_smoothing_ms);

}  // namespace measure

// Seconds from `from` to `to`, never below zero.
double elapsed_seconds(TimePoint from, TimePoint to);

class Decide {
 public:
  AttemptEvents observe(const Observation& in);
  AttemptEvents observe_crossing(const HopObservation& in);
  AttemptEvents end_attempt(TimePoint now);
  AttemptEvents idle(TimePoint now);
  // Removes every attempt (one removal each, in order) and forgets the motion; ids keep growing.
  AttemptEvents clear();
  // The window span of the newest attempt of the pair, else the built-in one.
  double window_span(std::string_view source_screen, std::string_view target_screen) const;

  // Records the motion sample a Hop carries, before observe_crossing for that Hop.
  void record_hop_sample(double dx, double dy, TimePoint sample_time, TimePoint now);

  const std::vector<Attempt>& attempts() const { return attempts_; }
  std::optional<std::uint64_t> current() const { return current_; }
  std::optional<std::uint64_t> pending() const { return pending_; }
  double travel() const { return travel_; }
  const MotionState& motion() const { return motion_; }

 private:
  struct Approach;
  struct Reading;

  // The travel toward the facing edge grows while the pointer heads for it faster than the
  // tuning's min_speed, and starts over otherwise.
  void follow_travel(const edges::FacingEdge* edge, double axis, const Observation& in);
  // Whether the pointer moves away from the edge or approaches it within reach, and where it
  // would cross.
  Reading read_approach(const edges::FacingEdge& edge, double axis, const domain::Point& raw,
                        const Observation& in) const;
  // Updates the matching attempt, starts one once the travel is long enough, or cancels the live
  // one when the pointer turned away or went quiet for longer than the grace.
  void steer(const Reading& reading, const Observation& in, AttemptEvents& events);

  void rescale(const Scale& scale);
  Attempt* find(std::uint64_t id);
  void record_step(std::uint64_t id, protocol::messages::AttemptStepValue step, TimePoint now,
                   AttemptEvents& events);
  void record_update(std::uint64_t id, domain::UpdateSide side, const domain::Motion& motion,
                     TimePoint now, AttemptEvents& events);
  std::uint64_t start_attempt(const domain::Screen& source, const domain::Screen& target,
                              TimePoint now, const Chooser& chooser, AttemptEvents& events);
  void update(Attempt& attempt, const Approach& approach, TimePoint now, AttemptEvents& events);
  void cancel_current(TimePoint now, AttemptEvents& events);
  void release_pending(TimePoint now, AttemptEvents& events);
  void recede(const Observation& in, TimePoint now, AttemptEvents& events);
  void advance(TimePoint now, AttemptEvents& events);
  void remove(std::size_t index, AttemptEvents& events);

  MotionState motion_;
  std::optional<Scale> scale_;
  std::optional<std::uint64_t> current_;
  std::optional<std::uint64_t> pending_;
  std::vector<Attempt> attempts_;  // oldest first, at most two
  std::optional<PreviousTimes> previous_;
  std::optional<TimePoint> hop_time_;
  std::optional<std::string> remembered_screen_;
  std::uint64_t counter_ = 0;
  double travel_ = 0.0;
  PhaseTuning tuning_;
};

}  // namespace quillmere::portals
