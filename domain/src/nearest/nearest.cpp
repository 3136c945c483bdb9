#include "quillmere/domain/nearest.hpp"

#include <algorithm>
#include <cmath>

#include "geometry_internal.hpp"

namespace quillmere::domain {

using geometry_detail::clamp_to;
using geometry_detail::total_order_key;

std::string_view text(NearestError error) {
  switch (error) {
    case NearestError::ActiveScreenNotFound:
      return "active screen not found in topology";
    case NearestError::NoHopTarget:
      return "no other screen is a sensible hop target";
  }
  return "no other screen is a sensible hop target";
}

namespace nearest {

namespace {

double thickness(const Screen& s, Edge side) { return is_vertical(side) ? s.width : s.height; }

// Along-edge distance of a position from a span; NaN when any input is NaN.
double along_distance(Span s, double p) {
  const double before = s.start - p;
  const double after = p - s.end;
  if (std::isnan(before) || std::isnan(after)) return std::nan("");
  const double d = before > after ? before : after;
  return d > 0.0 ? d : 0.0;
}

}  // namespace

Span span(const Screen& s, Edge side) {
  return is_vertical(side) ? Span{s.y, s.y + s.height} : Span{s.x, s.x + s.width};
}

double gap(const Screen& a, const Screen& s, Edge side) {
  switch (side) {
    case Edge::Right:
      return s.x - (a.x + a.width);
    case Edge::Left:
      return a.x - (s.x + s.width);
    case Edge::Bottom:
      return s.y - (a.y + a.height);
    case Edge::Top:
      return a.y - (s.y + s.height);
  }
  return std::nan("");
}

std::vector<const Screen*> facing_screens(std::span<const Screen* const> candidates,
                                          const Screen& active, Edge side) {
  std::vector<const Screen*> facing;
  const Span a = span(active, side);
  for (const Screen* c : candidates) {
    const double c_gap = gap(active, *c, side);
    if (!(c_gap >= 0.0)) continue;
    const Span cs = span(*c, side);
    // A NaN bound of the candidate yields to the active Screen's bound.
    const double lo = std::fmax(a.start, cs.start);
    const double hi = std::fmin(a.end, cs.end);
    if (!(hi > lo)) continue;
    bool hidden = false;
    for (const Screen* x : candidates) {
      const double x_gap = gap(active, *x, side);
      if (!(x_gap >= 0.0) || !(x_gap + thickness(*x, side) <= c_gap)) continue;
      const Span xs = span(*x, side);
      const double x_lo = xs.start > lo ? xs.start : lo;
      const double x_hi = xs.end < hi ? xs.end : hi;
      // The id test comes last: it is the only costly one.
      if (x_hi > x_lo && x != c && x->id != c->id) {
        hidden = true;
        break;
      }
    }
    if (!hidden) facing.push_back(c);
  }
  return facing;
}

std::vector<double> edge_breakpoints(std::span<const Screen* const> facing, const Screen& active,
                                     Edge side) {
  std::vector<double> points;
  for (std::size_t i = 0; i < facing.size(); ++i) {
    const Span fi = span(*facing[i], side);
    const double m = gap(active, *facing[i], side);
    for (std::size_t j = i + 1; j < facing.size(); ++j) {
      const Span fj = span(*facing[j], side);
      const double h = gap(active, *facing[j], side);
      for (double v : {fi.start, fi.end}) {
        for (double w : {fj.start, fj.end}) {
          if (v != w) points.push_back((w * w - v * v + h * h - m * m) / (2.0 * (w - v)));
        }
      }
    }
  }
  return points;
}

const Screen* nearest_screen(std::span<const Screen* const> facing, const Screen& active, Edge side,
                             double position) {
  bool any_covers = false;
  for (const Screen* s : facing) {
    const double d = along_distance(span(*s, side), position);
    if (std::isnan(d) || d == 0.0) {
      any_covers = true;
      break;
    }
  }
  const Screen* best = nullptr;
  std::uint64_t best_key = 0;
  for (const Screen* s : facing) {
    const double d = along_distance(span(*s, side), position);
    const bool covers = std::isnan(d) || d == 0.0;
    if (any_covers && !covers) continue;
    const std::uint64_t key = total_order_key(std::hypot(gap(active, *s, side), d));
    if (best == nullptr || key < best_key || (key == best_key && s->id < best->id)) {
      best = s;
      best_key = key;
    }
  }
  return best;
}

std::vector<HopSegment> segment_edge_by_nearest(Edge side, const Screen& active,
                                                std::span<const Screen* const> candidates) {
  std::vector<HopSegment> segments;
  const Span a = span(active, side);
  if (!(a.start < a.end)) return segments;
  const std::vector<const Screen*> facing = facing_screens(candidates, active, side);

  std::vector<double> positions{a.start, a.end};
  for (const Screen* f : facing) {
    const Span fs = span(*f, side);
    positions.push_back(fs.start);
    positions.push_back(fs.end);
  }
  for (double b : edge_breakpoints(facing, active, side)) positions.push_back(b);
  std::erase_if(positions, [&](double p) { return !(a.start <= p && p <= a.end); });
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

  for (std::size_t i = 0; i + 1 < positions.size(); ++i) {
    const double p = positions[i];
    const double q = positions[i + 1];
    const Screen* t = nearest_screen(facing, active, side, (p + q) * 0.5);
    if (!segments.empty()) {
      HopSegment& last = segments.back();
      const bool same_target = (!last.target && t == nullptr) ||
                               (last.target && t != nullptr && last.target->target_id == t->id);
      if (same_target && last.end == p) {
        last.end = q;
        continue;
      }
    }
    HopSegment segment{side, p, q, std::nullopt, 0.0};
    if (t != nullptr) {
      const Span ts = span(*t, side);
      segment.target = HopSegmentTarget{t->id, ts.start, ts.end};
      segment.gap = gap(active, *t, side);
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::vector<HopSegment> hop_targets(const Topology& topology, std::string_view active_id,
                                    const std::set<std::string>& excluded) {
  const Screen* active = topology.screen(active_id);
  if (active == nullptr) return {};
  if (excluded.contains(active->node_id)) return {};
  std::vector<const Screen*> candidates;
  candidates.reserve(topology.screens.size());
  for (const Screen& s : topology.screens) {
    if (s.id != active->id && !excluded.contains(s.node_id)) candidates.push_back(&s);
  }
  std::vector<HopSegment> all;
  for (Edge side : all_edges) {
    std::vector<HopSegment> one = segment_edge_by_nearest(side, *active, candidates);
    all.insert(all.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
  }
  return all;
}

std::expected<HopTarget, NearestError> hop_target_for_point(
    const Topology& topology, std::string_view active_id, Point point,
    std::span<const std::string> accepting) {
  const Screen* active = topology.screen(active_id);
  if (active == nullptr) return std::unexpected(NearestError::ActiveScreenNotFound);
  // A non-finite point or a broken active rectangle has no sensible crossing.
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || !active->well_formed()) {
    return std::unexpected(NearestError::NoHopTarget);
  }
  const std::optional<Edge> side = active->exit_side(point.x, point.y);
  if (!side) return std::unexpected(NearestError::NoHopTarget);

  const Span a = span(*active, *side);
  const double t = clamp_to(is_vertical(*side) ? point.y : point.x, a.start, a.end);
  Point crossing;
  switch (*side) {
    case Edge::Right:
      crossing = {active->x + active->width, t};
      break;
    case Edge::Left:
      crossing = {active->x, t};
      break;
    case Edge::Bottom:
      crossing = {t, active->y + active->height};
      break;
    case Edge::Top:
      crossing = {t, active->y};
      break;
  }

  // Candidates on the stack for the common small Layouts; the pointer path calls this often.
  constexpr std::size_t inline_capacity = 64;
  const Screen* inline_candidates[inline_capacity];
  std::vector<const Screen*> heap_candidates;
  std::size_t count = 0;
  const bool use_heap = topology.screens.size() > inline_capacity;
  for (const Screen& s : topology.screens) {
    // Only Screens beyond the side whose span overlaps the active one's can face it or hide
    // another one (a hider overlaps a facing Screen's shared span), so the cheap geometric tests
    // run before the text comparisons.
    if (!(gap(*active, s, *side) >= 0.0)) continue;
    const Span cs = span(s, *side);
    if (!(std::fmin(a.end, cs.end) > std::fmax(a.start, cs.start))) continue;
    if (s.id == active->id) continue;
    if (std::find(accepting.begin(), accepting.end(), s.node_id) == accepting.end()) continue;
    if (use_heap) {
      heap_candidates.push_back(&s);
    } else {
      inline_candidates[count] = &s;
    }
    ++count;
  }
  const std::span<const Screen* const> candidates =
      use_heap ? std::span<const Screen* const>(heap_candidates)
               : std::span<const Screen* const>(inline_candidates, count);
  const std::vector<const Screen*> facing = facing_screens(candidates, *active, *side);
  const Screen* target = nearest_screen(facing, *active, *side, t);
  if (target == nullptr) return std::unexpected(NearestError::NoHopTarget);
  return HopTarget{target->id, target->node_id, target->clamp_point(crossing.x, crossing.y)};
}

}  // namespace nearest
}  // namespace quillmere::domain
