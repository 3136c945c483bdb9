#pragma once
// Timing of one Portal attempt: the attempt log (timed messages) is replayed from its start on
// every evaluation and gives how visible the outgoing and incoming halves are at a given time.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"

namespace quillmere::domain {

enum class Curve : std::uint8_t { Linear = 0, EaseIn = 1, EaseOut = 2, Smooth = 3 };
std::string_view name(Curve curve);
constexpr auto describe(base::record::Tag<Curve>) {
  return base::record::enumeration<Curve>(
      base::record::unit("Linear", Curve::Linear), base::record::unit("EaseIn", Curve::EaseIn),
      base::record::unit("EaseOut", Curve::EaseOut), base::record::unit("Smooth", Curve::Smooth));
}

// The phases of a Portal's window, in order, each as X(field, "key"): `field` names the phase
// in Window and Curves and in every record built on them (their JSON keys are the field names);
// "key" is how portal.yaml names it. Every list of the phases is made from this one.
#define QUILLMERE_WINDOW_PHASES(X)        \
  X(approach_fade_in, "approachFadeIn")   \
  X(approach_fade_out, "approachFadeOut") \
  X(fade_in, "fadeIn")                    \
  X(hold, "hold")                         \
  X(fade_out, "fadeOut")                  \
  X(cancel, "cancel")                     \
  X(recede_fade_in, "recedeFadeIn")       \
  X(recede_fade, "recedeFade")

// For a description of a record `R` with one member per phase: `, required("field", &R::field)`
// for each phase, to follow the record's name or its earlier fields.
#define QUILLMERE_WINDOW_PHASE_REQUIRED(field, key) \
  , ::quillmere::base::record::required(#field, &R::field)

// One curve per phase of a Portal.
struct Curves {
#define QUILLMERE_CURVE_FIELD(field, key) Curve field = Curve::Linear;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_CURVE_FIELD)
#undef QUILLMERE_CURVE_FIELD
  bool operator==(const Curves&) const = default;
};
constexpr auto describe(base::record::Tag<Curves>) {
  using R = Curves;
  return base::record::fields<R>("Curves" QUILLMERE_WINDOW_PHASES(QUILLMERE_WINDOW_PHASE_REQUIRED));
}

// The timing of a Portal. Durations are milliseconds; depth and span are for drawing only.
struct Window {
  double depth = 0.0;
  double span = 0.0;
#define QUILLMERE_DURATION_FIELD(field, key) double field = 0.0;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_DURATION_FIELD)
#undef QUILLMERE_DURATION_FIELD
  Curves curves;
  bool operator==(const Window&) const = default;
};
constexpr auto describe(base::record::Tag<Window>) {
  using R = Window;
  return base::record::fields<R>("Window", base::record::required("depth", &R::depth),
                                 base::record::required("span", &R::span)
                                     QUILLMERE_WINDOW_PHASES(QUILLMERE_WINDOW_PHASE_REQUIRED),
                                 base::record::required("curves", &R::curves));
}

// Each phase's field name, its portal.yaml key, its duration in Window and its curve in Curves,
// at the phase's index.
#define QUILLMERE_PHASE_NAME(field, key) #field,
inline constexpr std::array<std::string_view, 8> window_phase_names{
    QUILLMERE_WINDOW_PHASES(QUILLMERE_PHASE_NAME)};
#undef QUILLMERE_PHASE_NAME
#define QUILLMERE_PHASE_KEY(field, key) key,
inline constexpr std::array<std::string_view, 8> window_phase_keys{
    QUILLMERE_WINDOW_PHASES(QUILLMERE_PHASE_KEY)};
#undef QUILLMERE_PHASE_KEY
#define QUILLMERE_PHASE_DURATION(field, key) &Window::field,
inline constexpr std::array<double Window::*, 8> window_phase_durations{
    QUILLMERE_WINDOW_PHASES(QUILLMERE_PHASE_DURATION)};
#undef QUILLMERE_PHASE_DURATION
#define QUILLMERE_PHASE_CURVE(field, key) &Curves::field,
inline constexpr std::array<Curve Curves::*, 8> window_phase_curves{
    QUILLMERE_WINDOW_PHASES(QUILLMERE_PHASE_CURVE)};
#undef QUILLMERE_PHASE_CURVE

// The pointer's motion relative to the crossed edge.
struct Motion {
  double anchor = 0.0;    // position along the edge where the motion is anchored
  double offset = 0.0;    // displacement along the edge from the anchor
  double distance = 0.0;  // distance across the edge, at least 0
  double speed = 0.0;
  double angle = 0.0;         // direction relative to the edge normal, radians
  std::optional<double> eta;  // seconds until the pointer reaches the edge
  bool operator==(const Motion&) const = default;
};
constexpr auto describe(base::record::Tag<Motion>) {
  return base::record::fields<Motion>("Motion", base::record::required("anchor", &Motion::anchor),
                                      base::record::required("offset", &Motion::offset),
                                      base::record::required("distance", &Motion::distance),
                                      base::record::required("speed", &Motion::speed),
                                      base::record::required("angle", &Motion::angle),
                                      base::record::optional("eta", &Motion::eta));
}

enum class Stage : std::uint8_t { None = 0, Appearing = 1, Full = 2, Fading = 3, Canceling = 4 };
std::string_view name(Stage stage);
constexpr auto describe(base::record::Tag<Stage>) {
  return base::record::enumeration<Stage>(
      base::record::unit("None", Stage::None), base::record::unit("Appearing", Stage::Appearing),
      base::record::unit("Full", Stage::Full), base::record::unit("Fading", Stage::Fading),
      base::record::unit("Canceling", Stage::Canceling));
}

// The visibility of one layer.
struct Part {
  double intensity = 0.0;
  double rise = 0.0;
  double cancel = 0.0;
  double age = 0.0;
  Stage stage = Stage::None;
  bool operator==(const Part&) const = default;
};
constexpr auto describe(base::record::Tag<Part>) {
  return base::record::fields<Part>(
      "Part", base::record::required("intensity", &Part::intensity),
      base::record::required("rise", &Part::rise), base::record::required("cancel", &Part::cancel),
      base::record::required("age", &Part::age), base::record::required("stage", &Part::stage));
}

// Which half a motion update is for: the one on the Screen the pointer leaves, or enters.
enum class UpdateSide : std::uint8_t { Outgoing = 0, Incoming = 1 };
constexpr auto describe(base::record::Tag<UpdateSide>) {
  return base::record::enumeration<UpdateSide>(
      base::record::unit("Outgoing", UpdateSide::Outgoing),
      base::record::unit("Incoming", UpdateSide::Incoming));
}

namespace attempt {
struct Start {
  Window window;
  bool operator==(const Start&) const = default;
};
struct Approaching {
  bool operator==(const Approaching&) const = default;
};
constexpr auto describe(base::record::Tag<Approaching>) {
  return base::record::fields<Approaching>("Approaching");
}
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
constexpr auto describe(base::record::Tag<Cancel>) {
  return base::record::fields<Cancel>("Cancel");
}
struct Cross {
  double value = 0.0;  // carried for the Portal side; no part of the timing
  std::optional<Motion> motion;
  bool operator==(const Cross&) const = default;
};
constexpr auto describe(base::record::Tag<Cross>) {
  return base::record::fields<Cross>("Cross", base::record::required("value", &Cross::value),
                                     base::record::optional("motion", &Cross::motion));
}
struct Release {
  bool operator==(const Release&) const = default;
};
constexpr auto describe(base::record::Tag<Release>) {
  return base::record::fields<Release>("Release");
}
// A motion sample; for the outgoing side its `eta` is the estimated time to the edge.
struct Update {
  UpdateSide side = UpdateSide::Outgoing;
  Motion motion;
  bool operator==(const Update&) const = default;
};
struct End {
  bool operator==(const End&) const = default;
};
}  // namespace attempt

// One entry of an attempt log: its time (seconds, monotonic) and what happened.
struct AttemptMessage {
  double time = 0.0;
  std::variant<attempt::Start, attempt::Approaching, attempt::Cancel, attempt::Cross,
               attempt::Release, attempt::Update, attempt::End>
      what;
  bool operator==(const AttemptMessage&) const = default;
};

// One half of an attempt as drawn: its tail, its flash and its motion.
struct HalfView {
  Part tail;
  Part flash;
  std::optional<Motion> motion;
  bool operator==(const HalfView&) const = default;
};

struct AttemptEvaluation {
  HalfView outgoing;
  HalfView incoming;
  std::optional<double> end_time;
  bool finished = false;
  double age = 0.0;
  bool operator==(const AttemptEvaluation&) const = default;
};

struct CrossingLogError {
  enum class Kind : std::uint8_t {
    MissingStart = 0,
    InvalidWindow = 1,  // names the field
    OutOfOrder = 2,     // names the message index
    StartAfterFirst = 3,
    ApproachingAfterCrossing = 4,
    CancelingWhileIdle = 5,
    CancelingTwice = 6,
    CancelingAfterCrossing = 7,
    CrossingTwice = 8,
    ReleaseBeforeCrossing = 9,
  };
  Kind kind = Kind::MissingStart;
  std::string field;      // InvalidWindow
  std::size_t index = 0;  // OutOfOrder
  bool operator==(const CrossingLogError&) const = default;
  std::string text() const;
};

namespace portal_timing {

// The curve's value at progress p (clamped to 0..1; NaN stays NaN).
double curve_value(Curve curve, double progress);

// Replays the log up to `now` (seconds). With `override_window` its durations and curves replace
// those of the log's Start.
[[nodiscard]] std::expected<AttemptEvaluation, CrossingLogError> evaluate_attempt(
    const std::vector<AttemptMessage>& log, double now,
    const std::optional<Window>& override_window = std::nullopt);

}  // namespace portal_timing
}  // namespace quillmere::domain
