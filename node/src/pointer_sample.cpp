#include "quillmere/node/pointer_sample.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "quillmere/base/log.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/routing.hpp"

namespace quillmere::node {

namespace {

constexpr std::string_view focused_screen_missing = "Focused Screen is missing";
// A drift bends motion at most this long after the Hop unless an attempt waits for its end.
constexpr base::clock::Duration drift_recent = std::chrono::milliseconds(120);

// Display pixels per Screen millimetre along one axis, 1 when either is unknown.
double pixels_per_mm(double pixels, double millimetres) {
  return pixels > 0.0 && millimetres > 0.0 ? pixels / millimetres : 1.0;
}

// A timed sample's velocity in display pixels per second.
domain::Point velocity_of(const PointerSample& s, const domain::Screen& focused, double dt) {
  return domain::Point{s.delta.x / dt * pixels_per_mm(s.display.width, focused.width),
                       s.delta.y / dt * pixels_per_mm(s.display.height, focused.height)};
}

bool strictly_outside(const domain::Screen& s, domain::Point p) {
  return p.x < s.x || p.x > s.x + s.width || p.y < s.y || p.y > s.y + s.height;
}

// The point 1 mm beyond the border the motion reaches first from `from`; none without motion.
std::optional<domain::Point> exit_point(const domain::Screen& s, domain::Point from,
                                        domain::Point delta) {
  const double inf = std::numeric_limits<double>::infinity();
  const double tx = delta.x > 0.0   ? (s.x + s.width - from.x) / delta.x
                    : delta.x < 0.0 ? (s.x - from.x) / delta.x
                                    : inf;
  const double ty = delta.y > 0.0   ? (s.y + s.height - from.y) / delta.y
                    : delta.y < 0.0 ? (s.y - from.y) / delta.y
                                    : inf;
  auto sign = [](double v) { return v > 0.0 ? 1.0 : -1.0; };
  if (std::isfinite(tx) && ty >= tx) {
    return domain::Point{from.x + delta.x * tx + sign(delta.x), from.y + delta.y * tx};
  }
  if (std::isfinite(ty))
    return domain::Point{from.x + delta.x * ty, from.y + delta.y * ty + sign(delta.y)};
  return std::nullopt;
}

// Display pixels per millimetre of the display the hand moves on: this Node's Screen that shows
// it (the one whose display it is, else the one holding the position), else the Screen Focus last
// had here, measured against the motion's display.
domain::Point hand_scale(const InputSource& state, const platform::captured::Motion& motion) {
  const domain::Screen* shown = nullptr;
  for (const domain::Screen& s : state.topology().screens) {
    if (s.node_id != state.node_id() || !s.system) continue;
    if (s.system->bounds == motion.display) {
      shown = &s;
      break;
    }
    if (shown == nullptr &&
        routing::desktop_contains(s.system->bounds, motion.position.x, motion.position.y))
      shown = &s;
  }
  if (shown == nullptr) shown = state.topology().screen(state.hop().last_local_screen);
  if (shown == nullptr) return domain::Point{1.0, 1.0};
  const domain::DesktopRect& pixels = shown->system ? shown->system->bounds : motion.display;
  return domain::Point{pixels_per_mm(pixels.width, shown->width),
                       pixels_per_mm(pixels.height, shown->height)};
}

}  // namespace

double sample_dt(const std::optional<base::clock::TimePoint>& previous, base::clock::TimePoint at) {
  constexpr double floor = 0.0005;
  double dt = 1.0 / 60.0;
  if (previous) {
    const double since = std::chrono::duration<double>(at - *previous).count();
    if (since > floor) dt = since;
  }
  return std::clamp(dt, floor, 0.05);
}

std::optional<domain::Point> HopState::step_pointer(const PointerSample& sample,
                                                    const domain::Screen& focused, bool remote,
                                                    platform::InputBackend& input,
                                                    const Sender& sender, double hop_speed) {
  if (sample.kind == PointerSample::Kind::Action) {
    if (!remote) return std::nullopt;  // the desktop handles its own buttons
    if (const auto* button =
            std::get_if<protocol::messages::pointer_action::Button>(&sample.action)) {
      const bool changed = button->pressed ? held_buttons.insert(button->button).second
                                           : held_buttons.erase(button->button) > 0;
      if (!changed) return std::nullopt;
    }
    send_pointer_action(sender, sample.action);
    return std::nullopt;
  }
  domain::Point velocity;
  if (sample.timed()) {
    velocity = velocity_of(sample, focused, sample_dt(last_motion, sample.at));
    last_motion = sample.at;
  }
  if (remote) {
    const domain::Point unclamped{position.x + sample.delta.x, position.y + sample.delta.y};
    const domain::Point clamped = focused.clamp_point(unclamped.x, unclamped.y);
    if (clamped != position) pending_pointer = true;
    position = clamped;
    if (!held_buttons.empty()) return std::nullopt;
    if (!sample.timed()) {
      if (strictly_outside(focused, unclamped)) return unclamped;
      return std::nullopt;
    }
    const domain::EdgeStep step = focused.edge_step_min_speed(clamped, velocity, hop_speed);
    if (step.kind == domain::EdgeStep::Kind::Leaves) return step.point;
    return std::nullopt;
  }
  position = sample.position;
  last_local_position = sample.position;
  input.set_pointer_position(position.x, position.y);
  const domain::EdgeStep step = sample.timed()
                                    ? focused.edge_step_min_speed(position, velocity, hop_speed)
                                    : focused.edge_step(position, sample.delta);
  if (step.kind == domain::EdgeStep::Kind::Leaves) return step.point;
  return std::nullopt;
}

namespace hop {

std::optional<ConvertedInput> convert_sample(const InputSource& state,
                                             const platform::CapturedInput& event) {
  if (const auto* motion = std::get_if<platform::captured::Motion>(&event.event)) {
    const domain::Screen* focused = state.topology().screen(state.hop().focused_screen);
    if (focused == nullptr) return std::nullopt;
    const bool remote = !state.focus_is_local();
    const domain::DesktopRect& display =
        !remote && focused->system ? focused->system->bounds : motion->display;
    const auto mapped =
        focused->point_from_display(motion->position.x, motion->position.y, motion->delta.x,
                                    motion->delta.y, display, /*linear=*/!remote);
    if (!mapped) return std::nullopt;
    PointerSample s;
    s.kind = remote ? PointerSample::Kind::RemoteMotion : PointerSample::Kind::LocalMotion;
    s.desktop = motion->position;
    s.at = event.at;
    s.display = DisplaySize{motion->display.width, motion->display.height};
    s.position = mapped->point;
    s.delta = mapped->delta;
    if (remote) {
      // The remote pointer moves as far on the Layout as the hand moved on this Node's display:
      // its pixels become millimetres by that display's own scale, not by the remote Screen's, so
      // that the Focus Node's pointer moves by the ratio of the two displays' pixels per
      // millimetre. The display is given as the size the focused Screen would have at that scale,
      // so that speeds taken from the sample stay in the hand's pixels.
      const domain::Point scale = hand_scale(state, *motion);
      s.delta = domain::Point{motion->delta.x / scale.x, motion->delta.y / scale.y};
      s.display = DisplaySize{scale.x * focused->width, scale.y * focused->height};
    }
    return s;
  }
  if (const auto* hop = std::get_if<platform::captured::Hop>(&event.event)) {
    const domain::Screen* source = state.topology().screen(hop->hop.source);
    if (source == nullptr) return std::nullopt;
    const domain::DesktopRect& display = source->system ? source->system->bounds : hop->display;
    const auto mapped = source->point_from_display(hop->position.x, hop->position.y, hop->delta.x,
                                                   hop->delta.y, display, true);
    if (!mapped) return std::nullopt;
    PointerSample s;
    s.kind = PointerSample::Kind::LocalMotion;
    s.desktop = hop->position;
    s.at = event.at;
    s.display = DisplaySize{hop->display.width, hop->display.height};
    s.position = mapped->point;
    s.delta = mapped->delta;
    return HopSample{s, hop->hop};
  }
  if (const auto* action = std::get_if<platform::captured::Action>(&event.event)) {
    PointerSample s;
    s.kind = PointerSample::Kind::Action;
    s.action = action->action;
    s.at = event.at;
    return s;
  }
  return std::get<platform::captured::Key>(event.event);
}

bool switch_local_display(const domain::Topology& topology, std::string_view own_node_id,
                          HopState& hop, platform::InputBackend& input, domain::Point desktop) {
  for (const domain::Screen& s : topology.screens) {
    if (s.node_id != own_node_id || !s.system) continue;
    if (!routing::desktop_contains(s.system->bounds, desktop.x, desktop.y)) continue;
    if (s.id == hop.focused_screen) return false;
    const domain::Point at = routing::layout_from_desktop(s, desktop.x, desktop.y);
    hop.set_focus(s, at.x, at.y);
    input.enter_screen(s.id, at.x, at.y);
    return true;
  }
  return false;
}

}  // namespace hop

std::expected<SampleOutcome, std::string> InputSource::apply_pointer_sample(
    const PointerSample& sample) {
  const domain::Screen* focused = topology_.screen(hop_.focused_screen);
  if (focused == nullptr) return std::unexpected(std::string(focused_screen_missing));
  const auto view = replica_->view();
  const double hop_speed = domain::clamp_rate(view->hop_speed);
  const double threshold = view->phase_tuning.recede_min_speed;

  const corner_drift::Adjusted adjusted =
      corner_drift::adjust(hop_, sample, *focused, attempts_.waiting(), threshold);
  const PointerSample& s = adjusted.sample;
  const bool remote = !focus_is_local();
  const std::optional<domain::Point> crossing =
      hop_.step_pointer(s, *focused, remote, input(), sender_, hop_speed);

  if (adjusted.moved && !remote && !crossing) {
    const domain::Point at = hop_.position;
    if (auto moved = input().inject_pointer(*focused, at.x, at.y,
                                            protocol::messages::pointer_action::Move{});
        !moved) {
      base::log::debug(targets::input_source, "corner drift could not move the pointer",
                       {base::log::field("error", moved.error())});
    }
  }
  const base::clock::TimePoint now = base::clock::Clock::now();
  if (remote && !hop_.held_buttons.empty()) {
    const portals::AttemptEvents ended = attempts_.end_live(now);
    route_portal_events(ended, now);
    return SampleOutcome{std::nullopt, s};
  }
  if (!s.timed() || crossing) return SampleOutcome{crossing, s};

  if (!remote) hop::switch_local_display(topology_, node_id_, hop_, input(), s.desktop);
  const domain::Screen* current = topology_.screen(hop_.focused_screen);
  const domain::Point from = current->clamp_point(hop_.position.x, hop_.position.y);
  const domain::Screen* target = nullptr;
  if (const std::optional<domain::Point> exit = exit_point(*current, from, s.delta)) {
    if (auto found = hop::target_for_point(topology_, current->id, exit->x, exit->y, sender_)) {
      target = topology_.screen(found->screen_id);
    }
  }
  const domain::Screen& scaled_by =
      remote && target != nullptr && target->node_id == node_id_ ? *target : *current;
  portals::Observation in;
  in.tuning = view->phase_tuning;
  in.dx = s.delta.x;
  in.dy = s.delta.y;
  in.x = hop_.position.x;
  in.y = hop_.position.y;
  in.scale = portals::Scale{pixels_per_mm(s.display.width, scaled_by.width),
                            pixels_per_mm(s.display.height, scaled_by.height)};
  in.target = target;
  in.topology = &topology_;
  in.current = current;
  in.sample_time = s.at;
  in.now = now;
  const portals::AttemptEvents events = attempts_.observe(in);
  route_portal_events(events, now);
  return SampleOutcome{std::nullopt, s};
}

namespace corner_drift {

std::optional<CornerDrift> arm(const domain::Screen& source, const domain::Screen& target, double x,
                               double y, base::clock::TimePoint now) {
  std::optional<domain::Edge> side;
  if (source.x >= target.x + target.width) {
    side = domain::Edge::Left;
  } else if (target.x >= source.x + source.width) {
    side = domain::Edge::Right;
  } else if (source.y >= target.y + target.height) {
    side = domain::Edge::Top;
  } else if (target.y >= source.y + source.height) {
    side = domain::Edge::Bottom;
  }
  if (!side) return std::nullopt;
  const std::optional<double> angle = target.approach_angle(*side, x, y);
  if (!angle) return std::nullopt;
  CornerDrift drift;
  drift.start = now;
  drift.axis = *side == domain::Edge::Left || *side == domain::Edge::Right ? 1 : 0;
  drift.sign = *side == domain::Edge::Right || *side == domain::Edge::Bottom ? 1.0 : -1.0;
  drift.slope = std::tan(*angle);
  return drift;
}

Adjusted adjust(HopState& hop, const PointerSample& sample, const domain::Screen& focused,
                bool attempt_waiting, double threshold) {
  if (!hop.drift.start || sample.kind == PointerSample::Kind::Action) return {sample, false};
  const CornerDrift& d = hop.drift;
  const bool timed = sample.timed();
  double speed = 0.0;
  bool recent = false;
  if (timed) {
    const domain::Point v = velocity_of(sample, focused, sample_dt(hop.last_motion, sample.at));
    speed = d.axis == 1 ? v.x : v.y;
    recent = sample.at - *d.start < drift_recent;
  }
  const double push = speed * d.sign;
  const bool continues =
      timed && (push > 0.0 ? push >= threshold && (attempt_waiting || recent)
                           : (push >= threshold || recent) && (attempt_waiting || recent));
  if (!continues) {
    hop.drift.start.reset();
    return {sample, false};
  }
  const double along = d.axis == 1 ? sample.delta.x : sample.delta.y;
  const double added = d.slope * std::max(d.sign * along, 0.0);
  if (added == 0.0) return {sample, false};
  PointerSample bent = sample;
  if (d.axis == 1) {
    bent.position.y += added;
    bent.delta.y += added;
  } else {
    bent.position.x += added;
    bent.delta.x += added;
  }
  return {bent, true};
}

}  // namespace corner_drift
}  // namespace quillmere::node
