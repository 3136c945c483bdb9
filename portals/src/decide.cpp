#include "quillmere/portals/decide.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "edges.hpp"

namespace quillmere::portals {

namespace {

using namespace std::chrono_literals;

// A sample this long after the previous one starts the motion afresh.
constexpr Duration sample_gap = 55ms;
// How far back the sample ring reaches.
constexpr Duration ring_span = 60ms;
// Time constant of the velocity smoothing, seconds.
constexpr double velocity_smoothing_s = 0.018;
// The shortest sample interval the velocity is computed over, seconds.
constexpr double min_sample_interval_s = 0.0005;
// Motion updates of one attempt are at least this far apart.
constexpr Duration update_interval = 16ms;
// A slow pointer neither updates nor ends the recede this soon after the Hop.
constexpr Duration recede_settle = 120ms;
// The drawn crossing stays at the predicted point when the real exit lies this close (pixels).
constexpr double crossing_snap_px = 16.0;
// An entry this far beside the exit (mm) makes the crossing shifted.
constexpr double shifted_entry_mm = 0.5;
// Path slope: a sample whose residual exceeds this and three times the mean is an outlier, and
// this many pixels of travel give the slope its full weight.
constexpr double outlier_residual = 6.0;
constexpr double full_slope_travel_px = 6.0;

Duration since(TimePoint from, TimePoint to) { return to > from ? to - from : Duration::zero(); }

double sign_of(double v) { return v > 0.0 ? 1.0 : v < 0.0 ? -1.0 : 0.0; }

// The component of a velocity-like pair on the edge's normal or lateral axis.
double normal_of(const edges::FacingEdge& e, const domain::Point& p) { return e.normal(p); }
double lateral_of(const edges::FacingEdge& e, const domain::Point& p) { return e.lateral(p); }
double normal_scale(const edges::FacingEdge& e, const Scale& s) { return e.normal(s.x, s.y); }
double lateral_scale(const edges::FacingEdge& e, const Scale& s) { return e.lateral(s.x, s.y); }

}  // namespace

double elapsed_seconds(TimePoint from, TimePoint to) {
  const Duration d = since(from, to);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

std::uint64_t AttemptEvent::attempt() const {
  return std::visit([](const auto& m) { return m.attempt; }, body);
}

protocol::messages::PeerMessage AttemptEvent::message() const {
  return std::visit([](const auto& m) { return protocol::messages::PeerMessage{m}; }, body);
}

std::optional<domain::Point> MotionState::normalised_direction() const {
  if (!direction) return std::nullopt;
  const double share = std::max(1.0 - weight, 0.2);
  return domain::Point{direction->x / share, direction->y / share};
}

namespace measure {

std::optional<domain::Point> record_sample(MotionState& motion,
                                           const std::optional<PreviousTimes>& previous, double dx,
                                           double dy, TimePoint sample_time,
                                           double direction_smoothing_ms) {
  if (!previous || since(previous->sample, sample_time) > sample_gap) {
    motion.velocity.reset();
    motion.direction.reset();
    motion.weight = 1.0;
    motion.ring.clear();
    return std::nullopt;
  }
  const double dt = std::max(elapsed_seconds(previous->sample, sample_time), min_sample_interval_s);
  motion.ring.push_back({dx, dy, sample_time});
  while (motion.ring.size() > 1 && since(motion.ring.front().time, sample_time) >= ring_span) {
    motion.ring.pop_front();
  }

  const domain::Point raw{dx / dt, dy / dt};
  if (motion.velocity) {
    const double k = 1.0 - std::exp(-dt / velocity_smoothing_s);
    motion.velocity->x += k * (raw.x - motion.velocity->x);
    motion.velocity->y += k * (raw.y - motion.velocity->y);
  } else {
    motion.velocity = raw;
  }

  const double tau = direction_smoothing_ms / 1000.0;
  const double a = tau > 0.0 ? 1.0 - std::exp(-dt / tau) : 1.0;
  const double w = motion.direction ? motion.weight : 1.0;
  const domain::Point d = motion.direction.value_or(domain::Point{});
  motion.direction = domain::Point{d.x + a * (raw.x - d.x), d.y + a * (raw.y - d.y)};
  motion.weight = (1.0 - a) * w;
  return raw;
}

}  // namespace measure

// The reading of an approach toward the edge that the decision may start or update an attempt
// with.
struct Decide::Approach {
  double predicted = 0.0;  // the expected crossing coordinate
  double distance = 0.0;   // mm to the edge
  double lateral = 0.0;    // the pointer's lateral coordinate
  double speed = 0.0;      // along the predicted path, mm per second
  double angle = 0.0;
  double eta = 0.0;
};

void Decide::rescale(const Scale& scale) {
  if (scale_) {
    const double rx = scale_->x / scale.x;
    const double ry = scale_->y / scale.y;
    if (std::isfinite(rx) && std::isfinite(ry) && rx > 0.0 && ry > 0.0) {
      if (motion_.velocity)
        *motion_.velocity = domain::Point{motion_.velocity->x * rx, motion_.velocity->y * ry};
      if (motion_.direction) {
        *motion_.direction = domain::Point{motion_.direction->x * rx, motion_.direction->y * ry};
      }
      for (auto& s : motion_.ring) {
        s.dx *= rx;
        s.dy *= ry;
      }
    }
  }
  scale_ = scale;
}

Attempt* Decide::find(std::uint64_t id) {
  for (auto& a : attempts_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

void Decide::record_step(std::uint64_t id, protocol::messages::AttemptStepValue step, TimePoint now,
                         AttemptEvents& events) {
  Attempt* a = find(id);
  if (!a) return;
  CrossingMessage m;
  m.time = elapsed_seconds(a->started, now);
  std::visit([&](const auto& s) { m.what = s; }, step);
  a->log.push_back(std::move(m));
  a->changed = true;
  events.push_back(
      {a->source_node, a->target_node, protocol::messages::AttemptStep{id, std::move(step)}});
}

void Decide::record_update(std::uint64_t id, domain::UpdateSide side, const domain::Motion& motion,
                           TimePoint now, AttemptEvents& events) {
  Attempt* a = find(id);
  if (!a) return;
  a->log.push_back({elapsed_seconds(a->started, now), domain::attempt::Update{side, motion}});
  events.push_back(
      {a->source_node, a->target_node, protocol::messages::AttemptUpdate{id, side, motion}});
}

void Decide::remove(std::size_t index, AttemptEvents& events) {
  const Attempt a = std::move(attempts_[index]);
  attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(index));
  if (current_ == a.id) current_.reset();
  if (pending_ == a.id) pending_.reset();
  events.push_back({a.source_node, a.target_node, protocol::messages::AttemptEnd{a.id}});
}

std::uint64_t Decide::start_attempt(const domain::Screen& source, const domain::Screen& target,
                                    TimePoint now, const Chooser& chooser, AttemptEvents& events) {
  if (attempts_.size() >= 2) remove(0, events);
  const std::uint64_t id = ++counter_;
  PortalPick pick = chooser();
  Attempt a;
  a.source_screen = source.id;
  a.target_screen = target.id;
  a.source_node = source.node_id;
  a.target_node = target.node_id;
  a.log.push_back({0.0, domain::attempt::Start{pick.window}});
  a.started = now;
  a.last_seen = now;
  a.id = id;
  a.changed = true;
  events.push_back({a.source_node, a.target_node,
                    protocol::messages::AttemptStart{id, source.id, target.id, std::move(pick)}});
  attempts_.push_back(std::move(a));
  return id;
}

void Decide::cancel_current(TimePoint now, AttemptEvents& events) {
  if (!current_) return;
  Attempt* a = find(*current_);
  if (!a || a->state != AttemptState::Live) return;
  a->state = AttemptState::Ended;
  a->last_update.reset();
  record_step(a->id, domain::attempt::Cancel{}, now, events);
}

void Decide::release_pending(TimePoint now, AttemptEvents& events) {
  if (!pending_) return;
  const std::uint64_t id = *pending_;
  pending_.reset();
  record_step(id, domain::attempt::Release{}, now, events);
}

void Decide::update(Attempt& a, const Approach& approach, TimePoint now, AttemptEvents& events) {
  const std::uint64_t id = a.id;
  if (a.state == AttemptState::Ended) {
    a.state = AttemptState::Live;
    a.last_update.reset();
    record_step(id, domain::attempt::Approaching{}, now, events);
  }
  Attempt& at = *find(id);
  const double dt = elapsed_seconds(at.last_seen, now);
  at.last_seen = now;
  if (tuning_.direction_smoothing > 0.0 && at.crossing) {
    const double k = 1.0 - std::exp(-dt / (tuning_.direction_smoothing / 1000.0));
    *at.crossing += k * (approach.predicted - *at.crossing);
  } else {
    at.crossing = approach.predicted;
  }
  if (at.last_update && since(*at.last_update, now) < update_interval) return;
  at.last_update = now;
  domain::Motion m;
  m.anchor = *at.crossing;
  m.offset = approach.lateral - *at.crossing;
  m.distance = approach.distance;
  m.speed = approach.speed;
  m.angle = approach.angle;
  m.eta = approach.eta;
  record_update(id, domain::UpdateSide::Outgoing, m, now, events);
}

namespace {

// The slope of the pointer's path across the edge (lateral per normal travel) from the recent
// samples, without their one outlier, weighted down while the samples have travelled little
// toward the edge.
double path_slope(const MotionState& motion, const edges::FacingEdge& edge, double sign,
                  double axis) {
  double n_sum = 0.0;
  double t_sum = 0.0;
  for (const auto& s : motion.ring) {
    n_sum += sign * edge.normal(s.dx, s.dy);
    t_sum += edge.lateral(s.dx, s.dy);
  }
  const std::size_t count = motion.ring.size();
  if (count >= 3 && n_sum > 0.0) {
    const double k = t_sum / n_sum;
    double worst = -1.0;
    double worst_n = 0.0;
    double worst_t = 0.0;
    double residuals = 0.0;
    for (const auto& s : motion.ring) {
      const double n = sign * edge.normal(s.dx, s.dy);
      const double t = edge.lateral(s.dx, s.dy);
      const double r = std::abs(t - k * n);
      residuals += r;
      if (r >= worst) {
        worst = r;
        worst_n = n;
        worst_t = t;
      }
    }
    const double mean = (residuals - worst) / static_cast<double>(count - 1);
    if (worst > outlier_residual && n_sum - worst_n > 0.0 && worst > 3.0 * mean) {
      n_sum -= worst_n;
      t_sum -= worst_t;
    }
  }
  return axis * n_sum > 0.0 ? std::min(axis * n_sum / full_slope_travel_px, 1.0) * t_sum / n_sum
                            : 0.0;
}

}  // namespace

// What one sample says of the pointer's way to the facing edge: nothing, moving away from it, or
// an approach that would cross it within the target's side.
struct Decide::Reading {
  enum class Outcome { None, Away, Approach } outcome = Outcome::None;
  Approach approach;
};

AttemptEvents Decide::observe(const Observation& in) {
  AttemptEvents events;
  tuning_ = in.tuning;
  rescale(in.scale);
  const std::optional<PreviousTimes> kept = previous_;
  previous_ = PreviousTimes{in.sample_time, in.now};
  const std::optional<domain::Point> raw = measure::record_sample(
      motion_, kept, in.dx, in.dy, in.sample_time, tuning_.direction_smoothing);
  const domain::Screen& current = *in.current;
  const TimePoint now = in.now;

  if (!remembered_screen_ || *remembered_screen_ != current.id) {
    cancel_current(now, events);
    release_pending(now, events);
    remembered_screen_ = current.id;
    travel_ = 0.0;
    advance(now, events);
    return events;
  }

  // The edge toward the target and the travel toward it.
  std::optional<edges::FacingEdge> edge;
  if (in.target) edge = edges::facing(current, *in.target);
  const double axis = edge ? normal_scale(*edge, in.scale) : 1.0;
  follow_travel(edge ? &*edge : nullptr, axis, in);

  Reading reading;
  if (raw && motion_.velocity && edge) reading = read_approach(*edge, axis, *raw, in);
  steer(reading, in, events);

  recede(in, now, events);
  advance(now, events);
  return events;
}

void Decide::follow_travel(const edges::FacingEdge* edge, double axis, const Observation& in) {
  if (edge == nullptr || !motion_.velocity) {
    travel_ = 0.0;
    return;
  }
  const double vt = normal_of(*edge, *motion_.velocity) * edge->sign() * axis;
  if (vt > tuning_.min_speed) {
    travel_ += std::max(axis * edge->sign() * edge->normal(in.dx, in.dy), 0.0);
  } else {
    travel_ = 0.0;
  }
}

Decide::Reading Decide::read_approach(const edges::FacingEdge& edge, double axis,
                                      const domain::Point& raw, const Observation& in) const {
  const domain::Screen& current = *in.current;
  const double sign = edge.sign();
  const double vs = normal_of(edge, *motion_.velocity) * sign;
  const double vr = normal_of(edge, raw) * sign;
  const double speed = axis * vs;
  const double dist = std::abs(edge.position(current) - edge.normal(in.x, in.y));
  const double reach = (speed - tuning_.min_speed) * tuning_.lookahead / 1000.0;
  const double limit = std::min(reach, tuning_.max_distance);
  Reading reading;
  if (vs <= 0.0) {
    reading.outcome = Reading::Outcome::Away;
    return reading;
  }
  if (!(vr > 0.0 && speed > tuning_.min_speed && axis * dist < limit)) return reading;
  const double slope = path_slope(motion_, edge, sign, axis);
  const double lateral = edge.lateral(in.x, in.y);
  const double predicted = lateral + slope * dist;
  const double start = edge.lateral_start(current);
  if (predicted >= start && predicted <= start + edge.lateral_length(current)) {
    reading.outcome = Reading::Outcome::Approach;
    Approach& approach = reading.approach;
    approach.predicted = predicted;
    approach.distance = dist;
    approach.lateral = lateral;
    approach.eta = dist / vs;
    approach.speed = std::hypot(vs, vs * slope);
    approach.angle = std::atan(slope);
  }
  return reading;
}

void Decide::steer(const Reading& reading, const Observation& in, AttemptEvents& events) {
  const domain::Screen& current = *in.current;
  const TimePoint now = in.now;
  // The live attempt when it is this Screen's toward the same target.
  Attempt* matching = nullptr;
  if (current_ && in.target) {
    Attempt* a = find(*current_);
    if (a && a->target_screen == in.target->id && a->source_screen == current.id) matching = a;
  }

  if (reading.outcome == Reading::Outcome::Approach && in.target) {
    if (matching) {
      update(*matching, reading.approach, now, events);
    } else if (travel_ >= tuning_.min_travel) {
      cancel_current(now, events);
      release_pending(now, events);
      const std::uint64_t id = start_attempt(current, *in.target, now, *in.chooser, events);
      current_ = id;
      record_step(id, domain::attempt::Approaching{}, now, events);
      update(*find(id), reading.approach, now, events);
    }
  } else if (matching && matching->state == AttemptState::Live) {
    const Duration grace = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::milli>(tuning_.cancel_grace));
    if (reading.outcome == Reading::Outcome::Away || since(matching->last_seen, now) > grace) {
      cancel_current(now, events);
    }
  }
}

void Decide::recede(const Observation& in, TimePoint now, AttemptEvents& events) {
  if (!pending_) return;
  Attempt* a = find(*pending_);
  if (!a || a->target_screen != in.current->id) return;
  const domain::Screen& current = *in.current;
  const domain::Screen* source = in.topology ? in.topology->screen(a->source_screen) : nullptr;
  const std::optional<edges::FacingEdge> edge =
      source ? edges::facing(current, *source) : std::nullopt;
  if (!edge) {
    release_pending(now, events);
    return;
  }
  const double sign = edge->sign();
  const double vn = motion_.velocity ? normal_of(*edge, *motion_.velocity) : 0.0;
  const std::optional<domain::Point> dir = motion_.normalised_direction();
  const double vtan = dir ? lateral_of(*edge, *dir)
                          : (motion_.velocity ? lateral_of(*edge, *motion_.velocity) : 0.0);
  const double vin = -sign * vn;
  const double reference = a->kind == CrossingKind::Aligned ? a->crossing.value_or(0.0) : a->entry;

  domain::Motion m;
  if (a->kind == CrossingKind::Diagonal) {
    m.speed = std::max(vin, 0.0) / std::cos(a->crossing_angle);
    m.angle = a->crossing_angle;
  } else {
    m.speed = std::hypot(vn, vtan);
    m.angle = std::atan2(vtan, vin);
  }
  m.anchor = reference;
  m.offset = edge->lateral(in.x, in.y) - reference;
  m.distance = std::abs(edge->normal(in.x, in.y) - edge->position(current));
  const double axis = normal_scale(*edge, in.scale);
  const double receding = std::cos(m.angle) * m.speed * axis;
  const bool settling = hop_time_ && since(*hop_time_, now) < recede_settle;

  if (settling && (!motion_.velocity || receding < tuning_.recede_min_speed)) return;
  if (motion_.velocity && receding >= tuning_.recede_min_speed &&
      axis * m.distance <= tuning_.recede_max_distance) {
    if (a->last_update && since(*a->last_update, now) < update_interval) return;
    a->last_update = now;
    record_update(a->id, domain::UpdateSide::Incoming, m, now, events);
    return;
  }
  release_pending(now, events);
}

AttemptEvents Decide::observe_crossing(const HopObservation& in) {
  AttemptEvents events;
  tuning_ = in.tuning;
  rescale(in.scale);
  const domain::Screen& source = *in.source;
  const domain::Screen& target = *in.target;
  const std::optional<edges::FacingEdge> exit = edges::facing(source, target);
  const std::optional<edges::FacingEdge> entry = edges::facing(target, source);
  if (!exit || !entry) return events;
  const TimePoint now = in.now;

  release_pending(now, events);

  std::uint64_t id = 0;
  Attempt* current = current_ ? find(*current_) : nullptr;
  if (current && current->source_screen == source.id && current->target_screen == target.id) {
    id = current->id;
    current_.reset();
  } else {
    cancel_current(now, events);
    current_.reset();
    id = start_attempt(source, target, now, *in.chooser, events);
  }
  Attempt& a = *find(id);

  const double exit_lateral = exit->lateral(in.exit);
  double c = exit_lateral;
  if (a.crossing) {
    const double p = *a.crossing;
    const double d = exit_lateral - p;
    const double s = lateral_scale(*exit, in.scale);
    c = p + sign_of(d) * std::max(std::abs(d) - crossing_snap_px / s, 0.0);
  }

  const double entry_lateral = entry->lateral(in.entry);
  CrossingKind kind = CrossingKind::Aligned;
  double angle = 0.0;
  if (auto diagonal = target.approach_angle(exit->side(), in.exit.x, in.exit.y)) {
    kind = CrossingKind::Diagonal;
    angle = *diagonal;
  } else if (std::abs(entry_lateral - exit_lateral) > shifted_entry_mm) {
    kind = CrossingKind::Shifted;
  }

  const double vn = motion_.velocity ? normal_of(*entry, *motion_.velocity) : 0.0;
  const std::optional<domain::Point> dir = motion_.normalised_direction();
  const double vtan = dir ? lateral_of(*entry, *dir)
                          : (motion_.velocity ? lateral_of(*entry, *motion_.velocity) : 0.0);
  const double vin = -entry->sign() * vn;
  domain::Motion m;
  switch (kind) {
    case CrossingKind::Diagonal:
      m.speed = std::max(vin, 0.0) / std::cos(angle);
      m.angle = angle;
      m.anchor = entry_lateral;
      break;
    case CrossingKind::Shifted:
      m.speed = std::hypot(vn, vtan);
      m.anchor = entry_lateral;
      break;
    case CrossingKind::Aligned:
      m.speed = std::hypot(vn, vtan);
      m.angle = std::atan2(vtan, vin);
      m.anchor = c;
      m.offset = entry_lateral - c;
      break;
  }
  m.distance = std::abs(entry->normal(in.entry) - entry->position(target));

  a.state = AttemptState::Crossed;
  a.crossing = c;
  a.kind = kind;
  a.crossing_angle = angle;
  a.entry = entry_lateral;
  a.last_update = now;
  record_step(id, domain::attempt::Cross{c, m}, now, events);

  pending_ = id;
  hop_time_ = now;
  remembered_screen_ = target.id;
  travel_ = 0.0;
  advance(now, events);
  return events;
}

AttemptEvents Decide::end_attempt(TimePoint now) {
  AttemptEvents events;
  cancel_current(now, events);
  release_pending(now, events);
  remembered_screen_.reset();
  previous_.reset();
  advance(now, events);
  return events;
}

AttemptEvents Decide::idle(TimePoint now) {
  AttemptEvents events;
  if (current_) {
    const Attempt* a = find(*current_);
    const Duration grace = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::milli>(tuning_.cancel_grace));
    if (a && a->state == AttemptState::Live && since(a->last_seen, now) > grace) {
      cancel_current(now, events);
    }
  }
  if (pending_ && previous_ && since(previous_->now, now) > sample_gap) {
    release_pending(now, events);
  }
  advance(now, events);
  return events;
}

AttemptEvents Decide::clear() {
  AttemptEvents events;
  while (!attempts_.empty()) remove(0, events);
  motion_ = MotionState{};
  scale_.reset();
  current_.reset();
  pending_.reset();
  previous_.reset();
  remembered_screen_.reset();
  travel_ = 0.0;
  return events;
}

void Decide::record_hop_sample(double dx, double dy, TimePoint sample_time, TimePoint now) {
  const std::optional<PreviousTimes> kept = previous_;
  previous_ = PreviousTimes{sample_time, now};
  measure::record_sample(motion_, kept, dx, dy, sample_time, tuning_.direction_smoothing);
}

double Decide::window_span(std::string_view source_screen, std::string_view target_screen) const {
  for (auto it = attempts_.rbegin(); it != attempts_.rend(); ++it) {
    if (it->source_screen != source_screen || it->target_screen != target_screen) continue;
    if (it->log.empty()) continue;
    if (const auto* start = std::get_if<domain::attempt::Start>(&it->log.front().what)) {
      return start->window.span;
    }
  }
  return default_window_span;
}

void Decide::advance(TimePoint now, AttemptEvents& events) {
  std::vector<std::uint64_t> over;
  for (auto& a : attempts_) {
    const double h = elapsed_seconds(a.started, now);
    if (a.changed) {
      const auto evaluation = domain::portal_timing::evaluate_attempt(a.log, h);
      a.finish = evaluation ? evaluation->end_time : std::nullopt;
      a.changed = false;
    }
    if (a.finish && *a.finish <= h) over.push_back(a.id);
  }
  for (const std::uint64_t id : over) {
    for (std::size_t i = 0; i < attempts_.size(); ++i) {
      if (attempts_[i].id == id) {
        remove(i, events);
        break;
      }
    }
  }
}

}  // namespace quillmere::portals
