#include "quillmere/domain/arrangement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

namespace quillmere::domain::arrangement {

namespace {

constexpr double touch_threshold_px = 0.01;
constexpr double offset_tolerance_px = 0.01;

DesktopRect canvas_rect(const Screen& s) { return DesktopRect{s.x, s.y, s.width, s.height}; }

std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits & 0x8000000000000000ULL) != 0 ? ~bits : bits | 0x8000000000000000ULL;
}

bool usable(double v) { return std::isfinite(v) && v > 0.0; }

// Millimetres per pixel of a Screen along an edge of the given side.
double mm_per_pixel(const Screen& s, Edge side) {
  return is_vertical(side) ? s.height / s.system->bounds.height : s.width / s.system->bounds.width;
}

bool usable_scale(const Screen& s, Edge side) {
  if (!s.system) return false;
  return is_vertical(side) ? usable(s.system->bounds.height) : usable(s.system->bounds.width);
}

}  // namespace

std::string_view text(ArrangementError error) {
  switch (error) {
    case ArrangementError::MissingBounds:
      return "A Screen is missing its system bounds";
    case ArrangementError::InvalidArrangement:
      return "Invalid system display arrangement";
    case ArrangementError::BoundsOverlap:
      return "System display bounds overlap";
    case ArrangementError::NoSinglePrimary:
      return "System display arrangement must include one primary Screen";
    case ArrangementError::InvalidPlacement:
      return "Invalid Screen placement";
    case ArrangementError::NoLongerActive:
      return "The Screen is no longer active";
    case ArrangementError::NoNeighbour:
      return "Release the Screen beside another Screen on the same computer";
    case ArrangementError::ScreenIdTaken:
      return "Screen ID already belongs to another Node";
  }
  return "Invalid system display arrangement";
}

std::optional<EdgeContact> contact(const DesktopRect& a, const DesktopRect& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  if (b.height > dy) {
    if (dx >= b.width && a.height + dy > 0.0) return EdgeContact{dx - b.width, dy, Edge::Left};
    if (a.height + dy > 0.0 && a.width + dx <= 0.0)
      return EdgeContact{-dx - a.width, dy, Edge::Right};
  }
  if (dx < b.width && a.width + dx > 0.0) {
    if (dy >= b.height) return EdgeContact{dy - b.height, dx, Edge::Top};
    if (a.height + dy <= 0.0) return EdgeContact{-dy - a.height, dx, Edge::Bottom};
  }
  return std::nullopt;
}

std::optional<EdgeContact> canvas_side(const Screen& a, const Screen& b) {
  return contact(canvas_rect(a), canvas_rect(b));
}

std::optional<EdgeContact> touching_side(const Screen& a, const Screen& b) {
  if (!a.system || !b.system) return std::nullopt;
  std::optional<EdgeContact> c = contact(a.system->bounds, b.system->bounds);
  if (c && !(c->gap <= touch_threshold_px)) return std::nullopt;
  return c;
}

std::expected<void, ArrangementError> validate_system_displays(
    std::string_view node_id, const std::vector<Screen>& displays) {
  std::set<std::string_view> screen_ids;
  std::set<std::string_view> member_ids;
  std::size_t primaries = 0;
  for (const Screen& d : displays) {
    if (!d.system) return std::unexpected(ArrangementError::MissingBounds);
    const DesktopRect& b = d.system->bounds;
    const bool valid = d.node_id == node_id && !d.id.empty() && screen_ids.insert(d.id).second &&
                       std::isfinite(b.x) && std::isfinite(b.y) && b.width > 0.0 &&
                       b.height > 0.0 && std::isfinite(b.x + b.width) &&
                       std::isfinite(b.y + b.height) && !d.system->members.empty();
    if (!valid) return std::unexpected(ArrangementError::InvalidArrangement);
    for (const DisplayMember& m : d.system->members) {
      if (m.id.empty() || !member_ids.insert(m.id).second) {
        return std::unexpected(ArrangementError::InvalidArrangement);
      }
    }
    if (d.system->primary) ++primaries;
  }
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DesktopRect& a = displays[i].system->bounds;
    for (std::size_t j = i + 1; j < displays.size(); ++j) {
      const DesktopRect& b = displays[j].system->bounds;
      if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
          b.y < a.y + a.height) {
        return std::unexpected(ArrangementError::BoundsOverlap);
      }
    }
  }
  if (primaries != 1) return std::unexpected(ArrangementError::NoSinglePrimary);
  return {};
}

std::expected<ScreenPlacement, ArrangementError> place_screen(const std::vector<Screen>& screens,
                                                              const ScreenMove& move) {
  if (!std::isfinite(move.origin.x) || !std::isfinite(move.origin.y)) {
    return std::unexpected(ArrangementError::InvalidPlacement);
  }
  const auto moved = std::find_if(screens.begin(), screens.end(),
                                  [&](const Screen& s) { return s.id == move.screen; });
  if (moved == screens.end() || !moved->system)
    return std::unexpected(ArrangementError::NoLongerActive);
  const Screen& r = *moved;

  std::vector<const Screen*> candidates;
  for (const Screen& q : screens) {
    if (q.node_id == r.node_id && q.id != r.id && q.system) candidates.push_back(&q);
  }

  // The neighbour it has now: touching on the system desktop and on the same side on the canvas.
  const Screen* current = nullptr;
  double current_gap = 0.0;
  for (const Screen* q : candidates) {
    const std::optional<EdgeContact> system_side = touching_side(r, *q);
    if (!system_side) continue;
    const std::optional<EdgeContact> canvas = canvas_side(r, *q);
    if (!canvas || canvas->side != system_side->side) continue;
    if (current == nullptr || total_order_key(canvas->gap) < total_order_key(current_gap) ||
        (total_order_key(canvas->gap) == total_order_key(current_gap) && q->id < current->id)) {
      current = q;
      current_gap = canvas->gap;
    }
  }

  Screen requested = r;
  requested.x = move.origin.x;
  requested.y = move.origin.y;
  const Screen* best = nullptr;
  EdgeContact best_contact;
  for (const Screen* q : candidates) {
    const std::optional<EdgeContact> c = canvas_side(requested, *q);
    if (!c) continue;
    bool better = best == nullptr;
    if (!better) {
      const std::uint64_t k = total_order_key(c->gap);
      const std::uint64_t best_k = total_order_key(best_contact.gap);
      if (k != best_k) {
        better = k < best_k;
      } else if (q == current || best == current) {
        better = q == current;
      } else {
        better = q->id < best->id;
      }
    }
    if (better) {
      best = q;
      best_contact = *c;
    }
  }
  if (best == nullptr) return std::unexpected(ArrangementError::NoNeighbour);

  // A neighbour without a usable pixel size cannot turn millimetres into pixels.
  if (!usable_scale(*best, best_contact.side))
    return std::unexpected(ArrangementError::InvalidPlacement);
  const double scale = mm_per_pixel(*best, best_contact.side);
  if (!usable(scale)) return std::unexpected(ArrangementError::InvalidPlacement);
  return ScreenPlacement{move.screen, best->id, best_contact.side, best_contact.offset / scale,
                         best_contact};
}

std::optional<std::string> apply_result(const ScreenPlacement& placement,
                                        const std::vector<Screen>& displays,
                                        const std::optional<std::string>& platform_failure) {
  if (platform_failure) {
    return fmt::format("The system could not apply the requested arrangement: {}",
                       *platform_failure);
  }
  auto find = [&](std::string_view id) -> const Screen* {
    for (const Screen& d : displays) {
      if (d.id == id) return &d;
    }
    return nullptr;
  };
  const Screen* moved = find(placement.screen);
  const Screen* anchor = find(placement.anchor);
  if (moved != nullptr && anchor != nullptr) {
    const std::optional<EdgeContact> c = touching_side(*moved, *anchor);
    if (c && c->side == placement.side &&
        std::abs(c->offset - placement.offset) <= offset_tolerance_px) {
      return std::nullopt;
    }
  }
  return std::string(
      "The system adjusted the Screen position. The Configurator shows the actual arrangement and "
      "your gap.");
}

std::expected<void, ArrangementError> merge_reported_displays(
    Topology& topology, std::vector<Screen>& saved, std::string_view node_id,
    std::vector<Screen> displays, const std::optional<ScreenPlacement>& placement) {
  if (auto valid = validate_system_displays(node_id, displays); !valid) return valid;
  for (const Screen& d : displays) {
    for (const Screen& s : topology.screens) {
      if (s.node_id != node_id && s.id == d.id)
        return std::unexpected(ArrangementError::ScreenIdTaken);
    }
  }
  {
    // The primary first; the others keep their reported order.
    std::vector<Screen> ordered;
    ordered.reserve(displays.size());
    for (Screen& d : displays) {
      if (d.system->primary) ordered.push_back(std::move(d));
    }
    for (Screen& d : displays) {
      if (!d.system->primary) ordered.push_back(std::move(d));
    }
    displays = std::move(ordered);
  }
  const std::size_t n = displays.size();

  // The saved entry of each display, and whether it carries bounds.
  std::vector<const Screen*> entry(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    for (const Screen& s : saved) {
      if (s.node_id == node_id && s.id == displays[i].id) {
        entry[i] = &s;
        break;
      }
    }
  }
  auto with_bounds = [&](std::size_t i) -> const Screen* {
    return entry[i] != nullptr && entry[i]->system ? entry[i] : nullptr;
  };

  for (std::size_t i = 0; i < n; ++i) {
    Screen& d = displays[i];
    d.manual_size = entry[i] != nullptr ? entry[i]->manual_size : std::nullopt;
    if (d.manual_size) {
      d.size_source = SizeSource::Manual;
      d.width = d.manual_size->width;
      d.height = d.manual_size->height;
    } else if (d.reported_size) {
      d.size_source = SizeSource::Reported;
      d.width = d.reported_size->width;
      d.height = d.reported_size->height;
    } else {
      d.size_source = SizeSource::Assumed;
      d.width = d.system->bounds.width * mm_per_reference_pixel;
      d.height = d.system->bounds.height * mm_per_reference_pixel;
    }
  }

  std::optional<std::size_t> moved;
  std::optional<std::size_t> reference;
  if (placement) {
    for (std::size_t i = 0; i < n; ++i) {
      if (displays[i].id == placement->screen) {
        moved = i;
        break;
      }
    }
    if (moved) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i == *moved || !touching_side(displays[*moved], displays[i])) continue;
        auto key = [&](std::size_t k) {
          return std::make_tuple(displays[k].id != placement->anchor, !displays[k].system->primary,
                                 std::string_view(displays[k].id));
        };
        if (!reference || key(i) < key(*reference)) reference = i;
      }
    }
  }

  std::size_t root = 0;
  if (placement && moved && *moved == 0 && reference) root = *reference;

  Point root_position;
  if (const Screen* s = with_bounds(root)) {
    root_position = Point{s->x, s->y};
  } else {
    const auto own = std::find_if(topology.screens.begin(), topology.screens.end(),
                                  [&](const Screen& s) { return s.node_id == node_id; });
    root_position =
        own != topology.screens.end() ? Point{own->x, own->y} : topology.default_screen_position();
  }

  bool sides_changed = false;
  bool bounds_kept = true;
  if (!placement) {
    for (std::size_t i = 0; i < n && !sides_changed; ++i) {
      const Screen* s = with_bounds(i);
      if (s == nullptr) continue;
      std::set<Edge> saved_sides;
      std::set<Edge> current_sides;
      for (std::size_t j = 0; j < n; ++j) {
        const Screen* t = with_bounds(j);
        if (t == nullptr) continue;
        const std::optional<EdgeContact> was = touching_side(*s, *t);
        const std::optional<EdgeContact> is = touching_side(displays[i], displays[j]);
        if (was && is && was->side != is->side) sides_changed = true;
        if (was) saved_sides.insert(was->side);
        if (is) current_sides.insert(is->side);
      }
      if (!saved_sides.empty() && !current_sides.empty() &&
          std::none_of(current_sides.begin(), current_sides.end(),
                       [&](Edge e) { return saved_sides.contains(e); })) {
        sides_changed = true;
      }
    }
    bounds_kept = !saved.empty();
    for (std::size_t i = 0; i < n && bounds_kept; ++i) {
      const Screen* s = with_bounds(i);
      bounds_kept = s != nullptr && s->system->bounds == displays[i].system->bounds;
    }
  }

  std::vector<bool> placed(n, false);
  auto put = [&](std::size_t i, Point at) {
    displays[i].x = at.x;
    displays[i].y = at.y;
    placed[i] = true;
  };
  put(root, root_position);
  if (reference) {
    if (const Screen* s = with_bounds(*reference)) put(*reference, Point{s->x, s->y});
  }
  if (bounds_kept) {
    for (std::size_t i = 0; i < n; ++i) {
      if (moved && i == *moved) continue;
      const Screen* s = with_bounds(i);
      if (s != nullptr && s->system->bounds == displays[i].system->bounds)
        put(i, Point{s->x, s->y});
    }
  }

  for (;;) {
    const auto unplaced = std::find(placed.begin(), placed.end(), false);
    if (unplaced == placed.end()) break;

    struct Choice {
      std::size_t u = 0;
      std::size_t p = 0;
      int rank = 3;
      double gap = 0.0;
      double offset = 0.0;
      Edge side = Edge::Right;
    };
    std::optional<Choice> best;
    for (std::size_t u = 0; u < n; ++u) {
      if (placed[u]) continue;
      for (std::size_t p = 0; p < n; ++p) {
        if (!placed[p]) continue;
        const std::optional<EdgeContact> c = touching_side(displays[u], displays[p]);
        if (!c) continue;
        Choice choice{u, p, 2, c->gap, c->offset * mm_per_pixel(displays[p], c->side), c->side};
        const bool pair_is_placement =
            reference && moved &&
            ((u == *moved && p == *reference) || (u == *reference && p == *moved));
        if (pair_is_placement) {
          choice.rank = 0;
          choice.gap = placement->layout.gap;
        } else if (!sides_changed) {
          const Screen* su = with_bounds(u);
          const Screen* sp = with_bounds(p);
          if (su != nullptr && sp != nullptr && usable_scale(*sp, c->side)) {
            const std::optional<EdgeContact> was = touching_side(*su, *sp);
            const std::optional<EdgeContact> canvas = canvas_side(*su, *sp);
            if (was && was->side == c->side && canvas && canvas->side == c->side) {
              choice.rank = 1;
              choice.gap = canvas->gap;
              choice.offset += canvas->offset - was->offset * mm_per_pixel(*sp, c->side);
            }
          }
        }
        if (!best || choice.rank < best->rank) best = choice;
      }
    }

    if (best) {
      Screen& u = displays[best->u];
      const Screen& p = displays[best->p];
      Point at;
      switch (best->side) {
        case Edge::Right:
          at = {p.x - u.width - best->gap, p.y + best->offset};
          break;
        case Edge::Left:
          at = {p.x + p.width + best->gap, p.y + best->offset};
          break;
        case Edge::Bottom:
          at = {p.x + best->offset, p.y - u.height - best->gap};
          break;
        case Edge::Top:
          at = {p.x + best->offset, p.y + p.height + best->gap};
          break;
      }
      put(best->u, at);
      continue;
    }

    const auto i = static_cast<std::size_t>(unplaced - placed.begin());
    if (const Screen* s = with_bounds(i); s != nullptr && !sides_changed) {
      put(i, Point{s->x, s->y});
    } else {
      // One pixel away from the root counts as one millimetre.
      const DesktopRect& b = displays[i].system->bounds;
      const DesktopRect& rb = displays[root].system->bounds;
      put(i, Point{root_position.x + (b.x - rb.x), root_position.y + (b.y - rb.y)});
    }
  }

  std::vector<Screen> next_saved = saved;
  for (const Screen& d : displays) {
    const auto it = std::find_if(next_saved.begin(), next_saved.end(), [&](const Screen& s) {
      return s.node_id == node_id && s.id == d.id;
    });
    if (it != next_saved.end()) {
      *it = d;
    } else {
      next_saved.push_back(d);
    }
  }

  std::vector<Screen> next;
  next.reserve(topology.screens.size() + n);
  bool inserted = false;
  for (const Screen& s : topology.screens) {
    if (s.node_id != node_id) {
      next.push_back(s);
    } else if (!inserted) {
      next.insert(next.end(), displays.begin(), displays.end());
      inserted = true;
    }
  }
  if (!inserted) next.insert(next.end(), displays.begin(), displays.end());

  saved = std::move(next_saved);
  if (next != topology.screens) {
    topology.screens = std::move(next);
    topology.raise_revision();
  }
  return {};
}

}  // namespace quillmere::domain::arrangement
