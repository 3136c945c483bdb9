#include "quillmere/domain/pointer_motion.hpp"

#include <algorithm>
#include <cmath>

#include "geometry_internal.hpp"
#include "quillmere/domain/nearest.hpp"

namespace quillmere::domain::pointer_motion {

using geometry_detail::clamp_to;

namespace {

constexpr double default_step_s = 1.0 / 60.0;
constexpr double min_elapsed_s = 0.0005;
constexpr double max_step_s = 0.05;
constexpr double exit_margin_mm = 1.0;

bool contains(const DesktopRect& r, Point p) {
  return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
}

double outside_distance(const DesktopRect& r, Point p) {
  const double hx = std::max(r.x - p.x, p.x - (r.x + r.width));
  const double hy = std::max(r.y - p.y, p.y - (r.y + r.height));
  return std::max({hx, hy, 0.0});
}

// display_at over any list of rectangles given by an accessor.
template <class Range, class Rect>
std::optional<std::size_t> nearest_index(const Range& items, Rect rect_of, Point p) {
  const std::size_t n = std::size(items);
  if (n == 0) return std::nullopt;
  if (n == 1) return 0;
  std::size_t best = 0;
  double best_distance = 0.0;
  bool best_contains = false;
  for (std::size_t i = 0; i < n; ++i) {
    const DesktopRect& r = rect_of(items[i]);
    const double d = outside_distance(r, p);
    const bool in = contains(r, p);
    if (i == 0 || d < best_distance || (d == best_distance && in && !best_contains)) {
      best = i;
      best_distance = d;
      best_contains = in;
    }
  }
  return best;
}

std::optional<Point> exit_point(const Screen& source, Point mapped, Point velocity, double m) {
  const DesktopRect& bounds = source.system->bounds;
  const double bx = source.width / bounds.width;
  const double by = source.height / bounds.height;
  const double left = source.x;
  const double right = source.x + source.width;
  const double top = source.y;
  const double bottom = source.y + source.height;
  Point p = mapped;
  bool exits = false;
  if (velocity.x > 0.0 && velocity.x >= m && p.x >= right - bx) {
    p.x = right + exit_margin_mm;
    exits = true;
  } else if (velocity.x < 0.0 && -velocity.x >= m && p.x <= left + bx) {
    p.x = left - exit_margin_mm;
    exits = true;
  }
  if (velocity.y > 0.0 && velocity.y >= m && p.y >= bottom - by) {
    p.y = bottom + exit_margin_mm;
    exits = true;
  } else if (p.y <= top + by && velocity.y < 0.0 && -velocity.y >= m) {
    p.y = top - exit_margin_mm;
    exits = true;
  }
  if (!exits) return std::nullopt;
  return p;
}

}  // namespace

double step_seconds(std::optional<std::uint64_t> previous, std::uint64_t now) {
  double dt = default_step_s;
  if (previous) {
    const std::uint64_t elapsed_ns = now > *previous ? now - *previous : 0;
    const double elapsed = static_cast<double>(elapsed_ns) / 1e9;
    if (elapsed > min_elapsed_s) dt = elapsed;
  }
  return std::min(dt, max_step_s);
}

void set_layout(MotionState& state, PointerMode mode) { state.mode = std::move(mode); }

std::optional<std::size_t> display_index(std::span<const DesktopRect> displays, Point point) {
  return nearest_index(
      displays, [](const DesktopRect& r) -> const DesktopRect& { return r; }, point);
}

std::optional<DesktopRect> display_at(std::span<const DesktopRect> displays, Point point) {
  const std::optional<std::size_t> i = display_index(displays, point);
  if (!i) return std::nullopt;
  return displays[*i];
}

std::optional<Point> keep_on_display(std::span<const DesktopRect> displays, Point position,
                                     Point delta) {
  if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(delta.x) ||
      !std::isfinite(delta.y)) {
    return std::nullopt;
  }
  const std::optional<std::size_t> home =
      display_index(displays, Point{position.x - delta.x, position.y - delta.y});
  if (!home) return std::nullopt;
  const DesktopRect& r = displays[*home];
  // A display without a usable rectangle has no pixel to pull the pointer back onto.
  if (!geometry_detail::finite_rect(r) || !(r.width > 0.0) || !(r.height > 0.0))
    return std::nullopt;
  if (contains(r, position)) return std::nullopt;
  const bool on_other = std::any_of(displays.begin(), displays.end(),
                                    [&](const DesktopRect& d) { return contains(d, position); });
  if (!on_other) return std::nullopt;
  Point l = geometry_detail::rewind_onto(Point{position.x - r.x, position.y - r.y}, delta, r.width,
                                         r.height);
  const double hx = r.width - 1.0 > 0.0 ? r.width - 1.0 : 0.0;
  const double hy = r.height - 1.0 > 0.0 ? r.height - 1.0 : 0.0;
  l.x = clamp_to(l.x, 0.0, hx);
  l.y = clamp_to(l.y, 0.0, hy);
  return Point{r.x + l.x, r.y + l.y};
}

std::optional<PlannedHop> walk_layout(const HopPlan& plan, Point position, Point delta,
                                      Point velocity) {
  // Source: this Node's display-backed Screen whose display is nearest the previous position.
  constexpr std::size_t inline_capacity = 64;
  const Screen* inline_own[inline_capacity];
  std::vector<const Screen*> heap_own;
  std::size_t count = 0;
  const bool use_heap = plan.topology.screens.size() > inline_capacity;
  for (const Screen& s : plan.topology.screens) {
    if (s.node_id != plan.local || !s.system) continue;
    if (use_heap) {
      heap_own.push_back(&s);
    } else {
      inline_own[count] = &s;
    }
    ++count;
  }
  const std::span<const Screen* const> own =
      use_heap ? std::span<const Screen* const>(heap_own)
               : std::span<const Screen* const>(inline_own, count);
  const std::optional<std::size_t> source_index = nearest_index(
      own, [](const Screen* s) -> const DesktopRect& { return s->system->bounds; },
      Point{position.x - delta.x, position.y - delta.y});
  if (!source_index) return std::nullopt;
  const Screen& source = *own[*source_index];

  const std::optional<MappedMotion> mapped = source.point_from_display(
      position.x, position.y, delta.x, delta.y, source.system->bounds, false);
  if (!mapped) return std::nullopt;

  const double m = std::isfinite(plan.min_speed) ? std::max(plan.min_speed, 0.0) : 0.0;
  const std::optional<Point> exit = exit_point(source, mapped->point, velocity, m);
  if (!exit) return std::nullopt;

  const auto found = nearest::hop_target_for_point(plan.topology, source.id, *exit, plan.accepting);
  if (!found) return std::nullopt;
  const Screen* target = plan.topology.screen(found->screen_id);
  if (target == nullptr || !target->system || target->node_id != plan.local) return std::nullopt;

  const Point slid = Screen::slide_entry_point(source, *target, *exit, found->entry,
                                               plan.window_span, plan.physical_portal_size);
  const Point entry = target->clamp_point(slid.x, slid.y);
  const Point cursor = target->display_point(entry.x, entry.y, target->system->bounds);
  return PlannedHop{source.id, target->id, *exit, entry, cursor};
}

MotionStep step(MotionState& state, std::uint64_t now, std::span<const DesktopRect> displays,
                Point position, Point delta, bool skip) {
  if (state.hopped || (state.hold_until && now <= *state.hold_until)) {
    return MotionStep{MotionStep::Kind::Suppressed, {}, std::nullopt};
  }
  const std::optional<std::uint64_t> previous = state.last;
  state.last = now;
  if (skip) return MotionStep{MotionStep::Kind::Pass, {}, std::nullopt};

  auto held = [&]() {
    if (const std::optional<Point> p = keep_on_display(displays, position, delta)) {
      return MotionStep{MotionStep::Kind::MoveTo, *p, std::nullopt};
    }
    return MotionStep{MotionStep::Kind::Pass, {}, std::nullopt};
  };

  switch (state.mode.kind) {
    case PointerMode::Kind::System:
      return MotionStep{MotionStep::Kind::Pass, {}, std::nullopt};
    case PointerMode::Kind::Held:
      return held();
    case PointerMode::Kind::Planned:
      break;
  }
  if (!state.mode.plan) return held();
  const double dt = step_seconds(previous, now);
  const Point velocity{delta.x / dt, delta.y / dt};
  if (std::optional<PlannedHop> hop = walk_layout(*state.mode.plan, position, delta, velocity)) {
    state.hopped = true;
    return MotionStep{MotionStep::Kind::Hop, {}, std::move(hop)};
  }
  return held();
}

}  // namespace quillmere::domain::pointer_motion
