#include "quillmere/domain/portal_timing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quillmere::domain {

namespace {

constexpr double min_remaining_s = 1.0 / 60.0;
constexpr double blend_time_constant_s = 0.08;

}  // namespace

std::string_view name(Curve curve) { return base::record::name_of(curve); }

std::string_view name(Stage stage) {
  switch (stage) {
    case Stage::None:
      return "None";
    case Stage::Appearing:
      return "Appearing";
    case Stage::Full:
      return "Full";
    case Stage::Fading:
      return "Fading";
    case Stage::Canceling:
      return "Canceling";
  }
  return "None";
}

std::string CrossingLogError::text() const {
  switch (kind) {
    case Kind::MissingStart:
      return "the log must begin with start";
    case Kind::InvalidWindow:
      return fmt::format("Window {} is negative or not finite", field);
    case Kind::OutOfOrder:
      return fmt::format("message {} is out of order", index);
    case Kind::StartAfterFirst:
      return "start after the first message";
    case Kind::ApproachingAfterCrossing:
      return "approaching after crossing";
    case Kind::CancelingWhileIdle:
      return "canceling while idle";
    case Kind::CancelingTwice:
      return "canceling twice";
    case Kind::CancelingAfterCrossing:
      return "canceling after crossing";
    case Kind::CrossingTwice:
      return "crossing twice";
    case Kind::ReleaseBeforeCrossing:
      return "release before crossing";
  }
  return {};
}

namespace portal_timing {

double curve_value(Curve curve, double p) {
  if (p < 0.0) p = 0.0;
  if (p > 1.0) p = 1.0;
  switch (curve) {
    case Curve::Linear:
      return p;
    case Curve::EaseIn:
      return p * p;
    case Curve::EaseOut:
      return 1.0 - (1.0 - p) * (1.0 - p);
    case Curve::Smooth:
      return (3.0 - 2.0 * p) * p * p;
  }
  return p;
}

namespace {

using Kind = CrossingLogError::Kind;

// Durations in seconds.
struct Durations {
#define QUILLMERE_SECONDS_FIELD(field, key) double field = 0.0;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_SECONDS_FIELD)
#undef QUILLMERE_SECONDS_FIELD
};

enum class Phase { Idle, Approaching, Canceling, Crossed };

// A motion sample as taken, with the time it was taken; advanced lazily.
struct Sample {
  Motion motion;
  double time = 0.0;
};

// Advances a sample's motion to `to`. The per-step rule (offset and distance linear in the step,
// the distance and eta clamped at 0 in the direction they move) gives the same result in one
// step as in many short ones, so a long gap costs no loop.
Motion advance(const Sample& s, double to, bool towards_edge) {
  Motion m = s.motion;
  const double dt = to - s.time;
  if (!(dt > 0.0)) return m;
  m.offset += std::sin(m.angle) * m.speed * dt;
  const double across = std::cos(m.angle) * m.speed * dt;
  if (towards_edge) {
    m.distance = std::max(m.distance - across, 0.0);
    if (m.eta) m.eta = std::max(*m.eta - dt, 0.0);
  } else {
    m.distance = std::max(m.distance + across, 0.0);
  }
  return m;
}

// A new sample blends in with the previous one (80 ms time constant) so that the drawn motion
// does not jump.
Sample blend(const std::optional<Sample>& previous, const Motion& incoming, double t,
             bool towards_edge) {
  if (!previous) return Sample{incoming, t};
  const Motion prev = advance(*previous, t, towards_edge);
  const double k = std::exp(-(t - previous->time) / blend_time_constant_s);
  const double vx =
      k * prev.speed * std::cos(prev.angle) + (1.0 - k) * incoming.speed * std::cos(incoming.angle);
  const double vy =
      k * prev.speed * std::sin(prev.angle) + (1.0 - k) * incoming.speed * std::sin(incoming.angle);
  Motion m = incoming;
  m.anchor = k * prev.anchor + (1.0 - k) * incoming.anchor;
  m.offset = incoming.anchor + incoming.offset - m.anchor;
  m.speed = std::hypot(vx, vy);
  m.angle = std::atan2(vy, vx);
  return Sample{m, t};
}

double grow(double value, double duration, double dt) {
  // A zero duration is instantaneous.
  if (duration == 0.0) return 1.0;
  return std::min(1.0, value + dt / duration);
}

struct Attempt {
  Durations d{};
  Curves curves;
  double start = 0.0;
  double last = 0.0;
  Phase phase = Phase::Idle;
  std::optional<double> approach_start;
  double rise = 0.0;
  double cancel = 0.0;
  std::optional<double> eta;
  double incoming_rise = 0.0;
  std::optional<double> cancel_end;
  std::optional<double> cancel_completed;
  std::optional<double> cross_time;
  std::optional<Part> snapshot;
  std::optional<double> release_time;
  std::optional<double> end_message;
  std::optional<Sample> outgoing;
  std::optional<Sample> incoming;

  Part approach_tail() const {
    const double shown = curve_value(curves.approach_fade_in, rise);
    Part p;
    p.intensity = shown * (1.0 - curve_value(curves.cancel, cancel));
    p.rise = shown;
    p.cancel = cancel;
    p.stage = cancel > 0.0 ? Stage::Canceling : rise < 1.0 ? Stage::Appearing : Stage::Full;
    return p;
  }

  void advance_to(double x) {
    const double dt = x - last;
    if (phase == Phase::Approaching && dt >= 0.0) {
      if (eta) {
        const double remaining = std::max(*eta, min_remaining_s);
        if (d.approach_fade_in == 0.0) {
          rise = 1.0;
        } else {
          const double rate = std::max(1.0 / d.approach_fade_in, (1.0 - rise) / remaining);
          rise = std::min(1.0, rise + rate * dt);
        }
        // The incoming half starts to appear so that it completes when the pointer is expected
        // at the edge.
        const double threshold = d.recede_fade_in * (1.0 - incoming_rise);
        double growing = 0.0;
        if (*eta <= threshold) {
          growing = dt;
        } else if (*eta - dt < threshold) {
          growing = dt - (*eta - threshold);
        }
        if (growing > 0.0 && incoming_rise < 1.0) {
          const double rate =
              (1.0 - incoming_rise) / std::max(std::min(*eta, threshold), min_remaining_s);
          incoming_rise = std::min(1.0, incoming_rise + rate * growing);
        }
        eta = std::max(*eta - dt, 0.0);
      } else {
        rise = grow(rise, d.approach_fade_in, dt);
      }
      if (cancel > 0.0) {
        cancel = d.cancel == 0.0 ? 0.0 : std::max(0.0, cancel - dt / d.cancel);
      }
    } else if (phase == Phase::Canceling && !cancel_completed) {
      if (cancel_end && x >= *cancel_end) {
        cancel = 1.0;
        cancel_completed = *cancel_end;
      } else if (dt > 0.0) {
        cancel = std::min(1.0, cancel + dt / d.cancel);
      }
    }
    last = x;
  }

  std::optional<CrossingLogError> apply(const AttemptMessage& message, double t) {
    return std::visit(
        [&](const auto& m) -> std::optional<CrossingLogError> {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, attempt::Start>) {
            return CrossingLogError{Kind::StartAfterFirst, {}, 0};
          } else if constexpr (std::is_same_v<T, attempt::Approaching>) {
            if (phase == Phase::Crossed)
              return CrossingLogError{Kind::ApproachingAfterCrossing, {}, 0};
            if (phase == Phase::Approaching) return std::nullopt;
            phase = Phase::Approaching;
            if (!approach_start) approach_start = t;
            eta.reset();
            cancel_end.reset();
          } else if constexpr (std::is_same_v<T, attempt::Cancel>) {
            if (phase == Phase::Canceling) return CrossingLogError{Kind::CancelingTwice, {}, 0};
            if (phase == Phase::Crossed)
              return CrossingLogError{Kind::CancelingAfterCrossing, {}, 0};
            if (phase == Phase::Idle) return CrossingLogError{Kind::CancelingWhileIdle, {}, 0};
            phase = Phase::Canceling;
            if (outgoing) outgoing = Sample{advance(*outgoing, t, true), t};
            cancel_end = d.cancel == 0.0 ? t : t + (1.0 - cancel) * d.cancel;
          } else if constexpr (std::is_same_v<T, attempt::Cross>) {
            if (phase == Phase::Crossed) return CrossingLogError{Kind::CrossingTwice, {}, 0};
            if (approach_start) snapshot = approach_tail();
            phase = Phase::Crossed;
            cross_time = t;
            incoming_rise = 1.0;
            if (m.motion) incoming = blend(incoming, *m.motion, t, false);
          } else if constexpr (std::is_same_v<T, attempt::Release>) {
            if (phase != Phase::Crossed)
              return CrossingLogError{Kind::ReleaseBeforeCrossing, {}, 0};
            if (!release_time) {
              release_time = t;
              if (incoming) incoming = Sample{advance(*incoming, t, false), t};
            }
          } else if constexpr (std::is_same_v<T, attempt::Update>) {
            if (m.side == UpdateSide::Incoming) {
              if (phase == Phase::Crossed && !release_time)
                incoming = blend(incoming, m.motion, t, false);
            } else if (phase == Phase::Approaching) {
              outgoing = blend(outgoing, m.motion, t, true);
              if (m.motion.eta) eta = *m.motion.eta;
            }
          } else if constexpr (std::is_same_v<T, attempt::End>) {
            end_message = t;
          }
          return std::nullopt;
        },
        message.what);
  }

  Part flash(double now) const {
    Part p;
    if (!cross_time || now < *cross_time) return p;
    const double o = now - *cross_time;
    p.age = o;
    if (o < d.fade_in) {
      p.stage = Stage::Appearing;
      p.intensity = curve_value(curves.fade_in, o / d.fade_in);
    } else if (o < d.fade_in + d.hold) {
      p.stage = Stage::Full;
      p.intensity = 1.0;
    } else if (o < d.fade_in + d.hold + d.fade_out) {
      p.stage = Stage::Fading;
      p.intensity = 1.0 - curve_value(curves.fade_out, (o - d.fade_in - d.hold) / d.fade_out);
    }
    return p;
  }

  AttemptEvaluation evaluate(double now) const {
    AttemptEvaluation e;
    e.age = now - start;
    const double approach_age = approach_start ? now - *approach_start : 0.0;

    Part& out = e.outgoing.tail;
    if (!approach_start) {
      out = Part{};
    } else if (cross_time && snapshot) {
      const double f = d.approach_fade_out == 0.0 ? 1.0 : (now - *cross_time) / d.approach_fade_out;
      out = *snapshot;
      out.intensity = snapshot->intensity * (1.0 - curve_value(curves.approach_fade_out, f));
      out.stage = f < 1.0 ? Stage::Fading : Stage::None;
      out.age = approach_age;
    } else {
      out = approach_tail();
      out.age = approach_age;
    }

    e.outgoing.flash = flash(now);
    e.incoming.flash = e.outgoing.flash;

    Part& in = e.incoming.tail;
    in.age = approach_age;
    if (!cross_time) {
      const double shown = curve_value(curves.recede_fade_in, incoming_rise);
      in.intensity = shown * (1.0 - curve_value(curves.cancel, cancel));
      in.rise = shown;
      in.cancel = cancel;
      in.stage = cancel > 0.0          ? Stage::Canceling
                 : incoming_rise < 1.0 ? Stage::Appearing
                                       : Stage::Full;
    } else if (!release_time) {
      in.intensity = 1.0;
      in.rise = 1.0;
      in.stage = Stage::Full;
    } else {
      const double s = d.recede_fade == 0.0 ? 1.0 : (now - *release_time) / d.recede_fade;
      in.intensity = 1.0 - curve_value(curves.recede_fade, s);
      in.rise = 1.0;
      in.stage = s < 1.0 ? Stage::Fading : Stage::None;
    }

    if (outgoing) e.outgoing.motion = advance(*outgoing, now, true);
    if (incoming) e.incoming.motion = advance(*incoming, now, false);

    if (end_message || cancel_completed) {
      e.end_time = end_message ? *end_message : *cancel_completed;
      e.finished = true;
    } else if (phase == Phase::Canceling) {
      e.end_time = cancel_end;
    } else if (phase == Phase::Crossed && release_time) {
      std::optional<double> latest;
      auto consider = [&](double candidate) {
        if (std::isnan(candidate)) return;
        if (!latest || candidate > *latest) latest = candidate;
      };
      consider(*cross_time + d.fade_in + d.hold + d.fade_out);
      if (approach_start) consider(*cross_time + d.approach_fade_out);
      consider(*release_time + d.recede_fade);
      e.end_time = latest;
    }
    return e;
  }
};

std::optional<CrossingLogError> check_window(const Window& w) {
  for (std::size_t i = 0; i < window_phase_names.size(); ++i) {
    const double value = w.*window_phase_durations[i];
    if (!(value == 0.0 || (std::isfinite(value) && value > 0.0))) {
      return CrossingLogError{Kind::InvalidWindow, std::string(window_phase_names[i]), 0};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<AttemptEvaluation, CrossingLogError> evaluate_attempt(
    const std::vector<AttemptMessage>& log, double now,
    const std::optional<Window>& override_window) {
  if (log.empty() || !std::holds_alternative<attempt::Start>(log.front().what)) {
    return std::unexpected(CrossingLogError{Kind::MissingStart, {}, 0});
  }
  const Window& window =
      override_window ? *override_window : std::get<attempt::Start>(log.front().what).window;
  if (auto bad = check_window(window)) return std::unexpected(*bad);

  Attempt a;
  // -0.0 counts as 0; adding 0.0 turns it into +0.0 so that zero tests stay simple.
#define QUILLMERE_IN_SECONDS(field, key) a.d.field = window.field / 1000.0 + 0.0;
  QUILLMERE_WINDOW_PHASES(QUILLMERE_IN_SECONDS)
#undef QUILLMERE_IN_SECONDS
  a.curves = window.curves;
  a.start = log.front().time;
  // A start without a usable time cannot order anything after it.
  if (!std::isfinite(a.start)) return std::unexpected(CrossingLogError{Kind::OutOfOrder, {}, 0});
  if (std::isnan(now) || now < a.start) {
    AttemptEvaluation nothing;
    nothing.incoming.tail.stage = Stage::None;
    return nothing;
  }
  a.last = a.start;

  for (std::size_t i = 1; i < log.size(); ++i) {
    const double t = log[i].time;
    if (std::isnan(t) || t < a.last)
      return std::unexpected(CrossingLogError{Kind::OutOfOrder, {}, i});
    if (t > now) break;
    a.advance_to(t);
    if (a.cancel_completed) break;
    if (auto failure = a.apply(log[i], t)) return std::unexpected(*failure);
    a.advance_to(t);
    if (a.end_message || a.cancel_completed) break;
  }
  a.advance_to(now);
  return a.evaluate(now);
}

}  // namespace portal_timing
}  // namespace quillmere::domain
