#include "quillmere/portals/screens.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>

#include "edges.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/package/declaration.hpp"

namespace quillmere::portals {

namespace {

constexpr std::string_view log_target = "quillmere_core::portal::screens";

// Millimetres of one pixel at 96 dots per inch: Portal sizes are device-independent pixels.
constexpr double mm_per_reference_pixel = 0.26458333333333334;
// The least speed (pixels per second) of a tilted layer's motion.
constexpr double tilted_min_speed = 1100.0;
// Displays whose bounds are this close on the normal axis touch.
constexpr double touching_px = 1.0;

double sign_of(double v) { return v > 0.0 ? 1.0 : v < 0.0 ? -1.0 : 0.0; }

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Device pixels per millimetre of the Screen on each axis; 1 where its display does not say.
Scale pixels_per_mm(const domain::Screen& s) {
  if (!s.system) return {};
  const domain::DesktopRect& b = s.system->bounds;
  Scale scale;
  if (positive_finite(b.width) && s.width > 0.0) scale.x = b.width / s.width;
  if (positive_finite(b.height) && s.height > 0.0) scale.y = b.height / s.height;
  return scale;
}

// The first crossing of the log, and the first whose crossing coordinate is not its motion's
// anchor (a diagonal or shifted crossing).
struct LogCrossings {
  const domain::attempt::Cross* first = nullptr;
  const domain::attempt::Cross* moved = nullptr;
};
LogCrossings crossings_of(const CrossingLog& log) {
  LogCrossings out;
  for (const CrossingMessage& m : log) {
    const auto* cross = std::get_if<domain::attempt::Cross>(&m.what);
    if (!cross) continue;
    if (!out.first) out.first = cross;
    if (!out.moved && cross->motion && cross->value != cross->motion->anchor) out.moved = cross;
  }
  return out;
}

// Where the anchor on O lands on S when both displays touch in the desktop arrangement: the
// same relative place along O's edge in pixels, clamped to S's pixels, back in millimetres.
std::optional<double> desktop_anchor(const edges::FacingEdge& e, const domain::Screen& s,
                                     const domain::Screen& o, double anchor) {
  const domain::DesktopRect& sb = s.system->bounds;
  const domain::DesktopRect& ob = o.system->bounds;
  const double s_near =
      e.sign() < 0 ? e.normal(sb.x, sb.y) : e.normal(sb.x, sb.y) + e.normal(sb.width, sb.height);
  const double o_near =
      e.sign() < 0 ? e.normal(ob.x, ob.y) + e.normal(ob.width, ob.height) : e.normal(ob.x, ob.y);
  if (!(std::abs(s_near - o_near) <= touching_px)) return std::nullopt;
  const double s_px_start = e.lateral(sb.x, sb.y);
  const double s_px_size = e.lateral(sb.width, sb.height);
  const double o_px_start = e.lateral(ob.x, ob.y);
  const double o_px_size = e.lateral(ob.width, ob.height);
  const double s_len = e.lateral_length(s);
  const double o_len = e.lateral_length(o);
  if (!(s_px_size > 0.0 && o_px_size > 0.0 && s_len > 0.0 && o_len > 0.0)) return std::nullopt;
  const double f = (anchor - e.lateral_start(o)) / o_len;
  const double p = std::clamp(o_px_start + o_px_size * f, s_px_start, s_px_start + s_px_size);
  return e.lateral_start(s) + (p - s_px_start) / s_px_size * s_len;
}

View view_of(const domain::HalfView& half, std::optional<double> anchor) {
  View v;
  v.tail = half.tail;
  v.flash = half.flash;
  v.motion = half.motion;
  v.anchor = anchor;
  return v;
}

// The crossing as the log tells it: the incoming side sits where the pointer came in; after a
// diagonal or shifted crossing the outgoing side stays at the drawn crossing point, and the
// incoming side may tilt toward it. The tilt's angle, when it tilts.
std::optional<double> place_by_log(const StoredAttempt& attempt, const LogCrossings& crossings,
                                   View& view, bool incoming) {
  if (incoming && crossings.first && crossings.first->motion) {
    const double anchor = crossings.first->motion->anchor;
    if (view.motion) {
      view.motion->offset += view.motion->anchor - anchor;
      view.motion->anchor = anchor;
    }
    view.anchor = anchor;
  }
  std::optional<double> tilt;
  if (crossings.moved) {
    const double c = crossings.moved->value;
    const bool angled = crossings.moved->motion->angle != 0.0;
    if (!incoming) {
      view.anchor = c;
    } else if (attempt.pick.corner_tilt && angled) {
      tilt = sign_of(c - *view.anchor) * std::numbers::pi / 4.0;
    }
  }
  return tilt;
}

// The motion from millimetres to the Screen's pixels; a tilt turns it, or gives a layer
// without one a motion of its own.
void scale_motion(View& view, double lateral_scale, double normal_scale,
                  std::optional<double> tilt) {
  if (view.motion) {
    domain::Motion& m = *view.motion;
    m.offset *= lateral_scale;
    m.distance *= normal_scale;
    const double vn = std::cos(m.angle) * m.speed * normal_scale;
    const double vt = std::sin(m.angle) * m.speed * lateral_scale;
    m.speed = std::hypot(vn, vt);
    if (m.speed > 0.0) m.angle = std::atan2(vt, vn);
    if (tilt) {
      m.angle = *tilt;
      m.speed = std::max(m.speed, tilted_min_speed);
    }
  } else if (tilt) {
    view.motion = domain::Motion{*view.anchor, 0.0, 0.0, tilted_min_speed, *tilt, std::nullopt};
  }
}

// The attempt's Portal window, in the Screen's own pixels when the pick asks for the physical
// size.
domain::Window window_of(const StoredAttempt& attempt, const domain::Screen& screen,
                         double lateral_scale, double normal_scale) {
  domain::Window window = package::builtin_window();
  if (!attempt.log.empty()) {
    if (const auto* start = std::get_if<domain::attempt::Start>(&attempt.log.front().what)) {
      window = start->window;
    }
  }
  if (attempt.pick.physical_portal_size && screen.system) {
    const domain::DesktopRect& b = screen.system->bounds;
    if (positive_finite(screen.width / b.width) && positive_finite(screen.height / b.height)) {
      window.depth *= mm_per_reference_pixel * normal_scale;
      window.span *= mm_per_reference_pixel * lateral_scale;
    }
  }
  return window;
}

}  // namespace

namespace screens {

ResolvedPortal resolve_pick(const SharedCatalogue& catalogue, const PortalPick& pick) {
  const std::optional<Usable> usable = catalogue.find_usable(pick.portal);
  if (!usable) {
    return ResolvedPortal{std::string(fallback_key), {}, pick.colors, FlashFrame{1.0, 1.0}, true};
  }
  const package::Declaration& declaration = usable->package->declaration;
  ResolvedPortal r;
  r.key = usable->fallback ? std::string(fallback_key) : pick.portal;
  r.fell_back = usable->fallback;
  r.style =
      declaration.style_values(std::map<std::string, double>(pick.style.begin(), pick.style.end()));
  r.colors = usable->fallback || pick.colors.size() != declaration.slots.size()
                 ? declaration.palette_colors()
                 : pick.colors;
  r.flash_frame = declaration.effective_flash_frame();
  return r;
}

std::optional<PortalLayer> build_layer(const StoredAttempt& attempt, const domain::Screen& screen,
                                       const domain::Screen& other, View view, bool incoming,
                                       double t) {
  if (view.tail.stage == domain::Stage::None && view.flash.stage == domain::Stage::None)
    return std::nullopt;
  if (!view.anchor) return std::nullopt;

  const LogCrossings crossings = crossings_of(attempt.log);
  const std::optional<double> tilt = place_by_log(attempt, crossings, view, incoming);

  const std::optional<edges::FacingEdge> edge = edges::facing(screen, other);
  if (!edge) return std::nullopt;
  const double range_start = edge->lateral_start(screen);
  const double range_length = edge->lateral_length(screen);

  if (incoming && !crossings.moved && attempt.pick.system_transitions && screen.system &&
      other.system) {
    if (auto mapped = desktop_anchor(*edge, screen, other, *view.anchor)) view.anchor = *mapped;
  }

  const Scale scale = pixels_per_mm(screen);
  const double lateral_scale = edge->lateral(scale.x, scale.y);
  const double normal_scale = edge->normal(scale.x, scale.y);
  scale_motion(view, lateral_scale, normal_scale, tilt);
  const domain::Window window = window_of(attempt, screen, lateral_scale, normal_scale);

  if (incoming) {
    const double a = range_start;
    const double b = range_start + range_length;
    if (*view.anchor < a || *view.anchor > b) {
      const double margin = std::min((b - a) / 2.0, window.span / 2.0 / lateral_scale);
      view.anchor = std::clamp(*view.anchor, a + margin, b - margin);
    }
  }

  PortalLayer layer;
  layer.attempt = attempt.key.id;
  layer.screen = screen;
  layer.incoming = incoming;
  layer.edge = static_cast<protocol::portal_messages::PortalEdge>(edge->code);
  layer.edge_range = {range_start, range_start + range_length};
  layer.edge_length = lateral_scale * range_length;
  layer.portal = attempt.portal.key;
  layer.fell_back = attempt.portal.fell_back;
  layer.style = attempt.portal.style;
  layer.colors = attempt.portal.colors;
  layer.window = window;
  layer.flash_frame = attempt.portal.flash_frame;
  layer.seed = attempt.pick.seed;
  layer.time = t;
  layer.view = std::move(view);
  return layer;
}

}  // namespace screens

ScreenPortals::ScreenPortals(std::string node_id, std::shared_ptr<const SharedCatalogue> catalogue)
    : node_id_(std::move(node_id)), catalogue_(std::move(catalogue)) {}

StoredAttempt* ScreenPortals::find(const AttemptKey& key) {
  for (StoredAttempt& a : attempts_) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

void ScreenPortals::upsert_attempt(const AttemptKey& key, const domain::Screen& source,
                                   const domain::Screen& target, const PortalPick& pick,
                                   TimePoint now) {
  if (source.node_id != node_id_ && target.node_id != node_id_) return;
  std::erase_if(attempts_, [&](const StoredAttempt& a) { return a.key == key; });
  if (attempts_.size() >= max_attempts) attempts_.erase(attempts_.begin());
  StoredAttempt a;
  a.key = key;
  a.source = source;
  a.target = target;
  a.portal = screens::resolve_pick(*catalogue_, pick);
  a.pick = pick;
  a.log.push_back({0.0, domain::attempt::Start{pick.window}});
  a.started = now;
  attempts_.push_back(std::move(a));
}

StoredAttempt* ScreenPortals::room_for_message(const AttemptKey& key) {
  StoredAttempt* a = find(key);
  if (!a || a->log.size() < protocol::messages::max_attempt_log_entries) return a;
  base::log::warn(log_target, "ignored an attempt with too many messages",
                  {base::log::field("attempt", key.id), base::log::field("decider", key.decider)});
  remove_attempt(key);
  return nullptr;
}

void ScreenPortals::add_message(const AttemptKey& key,
                                const protocol::messages::AttemptStepValue& step, TimePoint now) {
  StoredAttempt* a = room_for_message(key);
  if (!a) return;
  CrossingMessage m;
  m.time = elapsed_seconds(a->started, now);
  std::visit([&](const auto& s) { m.what = s; }, step);
  a->log.push_back(std::move(m));
}

void ScreenPortals::add_update(const AttemptKey& key, domain::UpdateSide side,
                               const domain::Motion& motion, TimePoint now) {
  StoredAttempt* a = room_for_message(key);
  if (!a) return;
  a->log.push_back({elapsed_seconds(a->started, now), domain::attempt::Update{side, motion}});
}

void ScreenPortals::remove_attempt(const AttemptKey& key) {
  std::erase_if(attempts_, [&](const StoredAttempt& a) { return a.key == key; });
}

void ScreenPortals::resolve_all() {
  for (StoredAttempt& a : attempts_) a.portal = screens::resolve_pick(*catalogue_, a.pick);
}

std::vector<PortalLayer> ScreenPortals::build_layers(TimePoint now) {
  std::vector<PortalLayer> layers;
  std::vector<StoredAttempt> kept;
  kept.reserve(attempts_.size());
  for (StoredAttempt& a : attempts_) {
    const double t = elapsed_seconds(a.started, now);
    const auto evaluation = domain::portal_timing::evaluate_attempt(a.log, t);
    if (!evaluation) {
      base::log::warn(
          log_target, "ended a Hop attempt with bad messages",
          {base::log::field("attempt", a.key.id), base::log::field("decider", a.key.decider),
           base::log::field("error", evaluation.error().text())});
      continue;
    }
    if (evaluation->finished || (evaluation->end_time && t >= *evaluation->end_time)) continue;

    // The outgoing half sits at its own motion's anchor; until the incoming half has a motion of
    // its own (from the crossing on) it sits where the outgoing one expects the crossing.
    const std::optional<double> out_anchor =
        evaluation->outgoing.motion ? std::optional(evaluation->outgoing.motion->anchor)
                                    : std::nullopt;
    const std::optional<double> in_anchor = evaluation->incoming.motion
                                                ? std::optional(evaluation->incoming.motion->anchor)
                                                : out_anchor;
    if (a.source.node_id == node_id_) {
      if (auto layer = screens::build_layer(a, a.source, a.target,
                                            view_of(evaluation->outgoing, out_anchor), false, t)) {
        layers.push_back(std::move(*layer));
      }
    }
    if (a.target.node_id == node_id_) {
      if (auto layer = screens::build_layer(a, a.target, a.source,
                                            view_of(evaluation->incoming, in_anchor), true, t)) {
        layers.push_back(std::move(*layer));
      }
    }
    kept.push_back(std::move(a));
  }
  attempts_ = std::move(kept);
  return layers;
}

}  // namespace quillmere::portals
