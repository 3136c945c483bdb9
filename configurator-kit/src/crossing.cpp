// The crossing runs along each edge of a Screen and the hop-zone shapes drawn for one run.

#include "quillmere/configurator_kit/crossing.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::configurator_kit {

namespace {

bool same_float(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

double thickness(const Screen& s, domain::Edge edge) {
  return edge == domain::Edge::Right || edge == domain::Edge::Left ? s.width : s.height;
}

// Ordinal comparison of ids; an absent id sorts first.
bool id_less(const Text& a, const Text& b) { return a.value_or("") < b.value_or(""); }

}  // namespace

bool operator==(const CrossingRun& a, const CrossingRun& b) {
  auto spans_same = [](const auto& x, const auto& y) {
    return x.has_value() == y.has_value() &&
           (!x || (same_float(x->first, y->first) && same_float(x->second, y->second)));
  };
  return a.edge == b.edge && same_float(a.start, b.start) && same_float(a.end, b.end) &&
         a.target == b.target && same_float(a.gap, b.gap) &&
         spans_same(a.target_span, b.target_span);
}

CrossingPreview::Span CrossingPreview::span(domain::Edge edge, const Screen& s) {
  if (edge == domain::Edge::Right || edge == domain::Edge::Left) return {s.y, s.y + s.height};
  return {s.x, s.x + s.width};
}

double CrossingPreview::gap(const Screen& s, const Screen& o, domain::Edge edge) {
  switch (edge) {
    case domain::Edge::Right:
      return o.x - (s.x + s.width);
    case domain::Edge::Left:
      return s.x - (o.x + o.width);
    case domain::Edge::Bottom:
      return o.y - (s.y + s.height);
    case domain::Edge::Top:
      return s.y - (o.y + o.height);
  }
  return 0;
}

std::optional<CrossingPreview::Span> CrossingPreview::shared(const Screen& a, const Screen& b,
                                                             domain::Edge edge) {
  auto [a0, a1] = span(edge, a);
  auto [b0, b1] = span(edge, b);
  double low = std::max(a0, b0);
  double high = std::min(a1, b1);
  if (high > low) return Span{low, high};
  return std::nullopt;
}

double CrossingPreview::along_distance(const Screen& s, domain::Edge edge, double p) {
  auto [s0, s1] = span(edge, s);
  return std::max({0.0, p - s1, s0 - p});
}

bool CrossingPreview::is_hidden(const Screen& c, const Screen& s, domain::Edge edge,
                                const std::vector<const Screen*>& others) {
  auto sh = shared(s, c, edge);
  if (!sh) return false;
  double gap_c = gap(s, c, edge);
  for (const Screen* o : others) {
    if (o->id == c.id) continue;
    double gap_o = gap(s, *o, edge);
    if (!(gap_o >= 0) || !(gap_c >= gap_o + thickness(*o, edge))) continue;
    auto [o0, o1] = span(edge, *o);
    if (std::min(o1, sh->second) > std::max(o0, sh->first)) return true;
  }
  return false;
}

std::vector<const Screen*> CrossingPreview::candidates_of(
    const Screen& s, domain::Edge edge, const std::vector<const Screen*>& others) {
  std::vector<const Screen*> out;
  for (const Screen* c : others) {
    if (gap(s, *c, edge) >= 0 && shared(s, *c, edge) && !is_hidden(*c, s, edge, others)) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<double> CrossingPreview::trade_places(const std::vector<const Screen*>& cands,
                                                  const Screen& s, domain::Edge edge) {
  std::vector<double> out;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    double gi = gap(s, *cands[i], edge);
    auto si = span(edge, *cands[i]);
    for (std::size_t j = i + 1; j < cands.size(); ++j) {
      double gj = gap(s, *cands[j], edge);
      auto sj = span(edge, *cands[j]);
      for (double c : {si.first, si.second}) {
        for (double b : {sj.first, sj.second}) {
          if (b == c) continue;
          out.push_back((b * b - c * c + gj * gj - gi * gi) / (2 * (b - c)));
        }
      }
    }
  }
  return out;
}

const Screen* CrossingPreview::pick(const std::vector<const Screen*>& cands, const Screen& s,
                                    domain::Edge edge, double p) {
  bool covering = std::any_of(cands.begin(), cands.end(),
                              [&](const Screen* c) { return along_distance(*c, edge, p) == 0; });
  const Screen* best = nullptr;
  double best_distance = 0;
  for (const Screen* c : cands) {
    double along = along_distance(*c, edge, p);
    if (covering && along != 0) continue;
    double g = gap(s, *c, edge);
    double distance = std::sqrt(g * g + along * along);
    if (!best || distance < best_distance ||
        (distance == best_distance && id_less(c->id, best->id))) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<CrossingRun> CrossingPreview::along(domain::Edge edge, const Screen& s,
                                                const std::vector<const Screen*>& others) {
  std::vector<CrossingRun> runs;
  auto [lo, hi] = span(edge, s);
  if (!(lo < hi)) return runs;
  auto cands = candidates_of(s, edge, others);

  std::vector<double> breaks{lo, hi};
  for (const Screen* c : cands) {
    auto [c0, c1] = span(edge, *c);
    breaks.push_back(c0);
    breaks.push_back(c1);
  }
  for (double t : trade_places(cands, s, edge)) breaks.push_back(t);
  std::erase_if(breaks, [&](double v) { return !(lo <= v && v <= hi); });
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());

  for (std::size_t k = 0; k + 1 < breaks.size(); ++k) {
    double d = breaks[k];
    double e = breaks[k + 1];
    const Screen* t = pick(cands, s, edge, (d + e) / 2);
    Text target = t ? t->id : Text{};
    if (!runs.empty() && runs.back().target == target && runs.back().end == d) {
      runs.back().end = e;
      continue;
    }
    CrossingRun run{edge, d, e, {}, 0, {}};
    if (t) {
      run.target = t->id;
      run.gap = gap(s, *t, edge);
      run.target_span = span(edge, *t);
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

std::vector<CrossingRun> CrossingPreview::runs(const std::string& id,
                                               const std::vector<Screen>& screens,
                                               const std::set<std::string>& skip) {
  auto found = std::find_if(screens.begin(), screens.end(),
                            [&](const Screen& x) { return x.id && *x.id == id; });
  if (found == screens.end()) return {};
  return runs_of(*found, screens, skip);
}

std::vector<CrossingRun> CrossingPreview::runs_of(const Screen& screen,
                                                  const std::vector<Screen>& screens,
                                                  const std::set<std::string>& skip) {
  auto skipped = [&](const Screen& x) { return x.node_id && skip.contains(*x.node_id); };
  if (skipped(screen)) return {};
  std::vector<const Screen*> others;
  others.reserve(screens.size());
  for (const auto& x : screens) {
    if (&x != &screen && !skipped(x)) others.push_back(&x);
  }
  std::vector<CrossingRun> out;
  for (domain::Edge e :
       {domain::Edge::Right, domain::Edge::Left, domain::Edge::Bottom, domain::Edge::Top}) {
    auto part = along(e, screen, others);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

HopZone HopZone::of(const CrossingRun& run) {
  HopZone z;
  if (!run.target || !run.target_span) return z;
  double s = run.start;
  double e = run.end;
  double g = run.gap;
  auto [t0, t1] = *run.target_span;
  double low = std::max(s, t0);
  double high = std::min(e, t1);
  if (high > low) z.rectangle = HopZoneRectangle{low, high, g};
  if (g > 0) {
    if (t0 > s) z.triangles.push_back({s, std::min(e, t0), t0, g, HopZoneSide::Low});
    if (t1 < e) z.triangles.push_back({std::max(t1, s), e, t1, g, HopZoneSide::High});
  }
  return z;
}

}  // namespace quillmere::configurator_kit
