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

namespace {

// The steps of merging reported displays into the Topology. `displays` is the reported list,
// the primary first; index i names one display throughout.

// A reported display takes the id of another Node's Screen.
bool id_taken_elsewhere(const Topology& topology, std::string_view node_id,
                        const std::vector<Screen>& displays) {
  for (const Screen& d : displays) {
    for (const Screen& s : topology.screens) {
      if (s.node_id != node_id && s.id == d.id) return true;
    }
  }
  return false;
}

// The primary first; the others keep their reported order.
std::vector<Screen> primary_first(std::vector<Screen> displays) {
  std::vector<Screen> ordered;
  ordered.reserve(displays.size());
  for (Screen& d : displays) {
    if (d.system->primary) ordered.push_back(std::move(d));
  }
  for (Screen& d : displays) {
    if (!d.system->primary) ordered.push_back(std::move(d));
  }
  return ordered;
}

// The saved entry of each display, and whether it carries bounds.
class SavedEntries {
 public:
  SavedEntries(const std::vector<Screen>& saved, std::string_view node_id,
               const std::vector<Screen>& displays)
      : entry_(displays.size(), nullptr) {
    for (std::size_t i = 0; i < displays.size(); ++i) {
      for (const Screen& s : saved) {
        if (s.node_id == node_id && s.id == displays[i].id) {
          entry_[i] = &s;
          break;
        }
      }
    }
  }
  const Screen* entry(std::size_t i) const { return entry_[i]; }
  const Screen* with_bounds(std::size_t i) const {
    return entry_[i] != nullptr && entry_[i]->system ? entry_[i] : nullptr;
  }

 private:
  std::vector<const Screen*> entry_;
};

// Each display's size: the manual size saved for it, else the size the system reports, else one
// assumed from its pixels.
void apply_sizes(std::vector<Screen>& displays, const SavedEntries& entries) {
  for (std::size_t i = 0; i < displays.size(); ++i) {
    Screen& d = displays[i];
    d.manual_size = entries.entry(i) != nullptr ? entries.entry(i)->manual_size : std::nullopt;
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
}

// The display the placement moved, and the one it now touches that it is placed against: the
// placement's anchor first, then the primary, then by id.
struct PlacedPair {
  std::optional<std::size_t> moved;
  std::optional<std::size_t> reference;
};

PlacedPair placed_pair(const std::vector<Screen>& displays, const ScreenPlacement& placement) {
  PlacedPair pair;
  const std::size_t n = displays.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (displays[i].id == placement.screen) {
      pair.moved = i;
      break;
    }
  }
  if (!pair.moved) return pair;
  const std::size_t moved = *pair.moved;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == moved || !touching_side(displays[moved], displays[i])) continue;
    auto key = [&](std::size_t k) {
      return std::make_tuple(displays[k].id != placement.anchor, !displays[k].system->primary,
                             std::string_view(displays[k].id));
    };
    if (!pair.reference || key(i) < key(*pair.reference)) pair.reference = i;
  }
  return pair;
}

// Where the first display placed goes: where it was saved, else where this Node's Screens begin
// on the canvas, else where a new Node's Screen would go.
Point root_position(const Topology& topology, std::string_view node_id, const Screen* saved) {
  if (saved != nullptr) return Point{saved->x, saved->y};
  const auto own = std::find_if(topology.screens.begin(), topology.screens.end(),
                                [&](const Screen& s) { return s.node_id == node_id; });
  return own != topology.screens.end() ? Point{own->x, own->y} : topology.default_screen_position();
}

// The system rearranged the displays since they were saved: two of them touch on another side
// now, or one touches the others on none of the sides it touched them on before. The saved
// canvas positions then no longer fit.
bool sides_changed(const std::vector<Screen>& displays, const SavedEntries& entries) {
  const std::size_t n = displays.size();
  bool changed = false;
  for (std::size_t i = 0; i < n && !changed; ++i) {
    const Screen* s = entries.with_bounds(i);
    if (s == nullptr) continue;
    std::set<Edge> saved_sides;
    std::set<Edge> current_sides;
    for (std::size_t j = 0; j < n; ++j) {
      const Screen* t = entries.with_bounds(j);
      if (t == nullptr) continue;
      const std::optional<EdgeContact> was = touching_side(*s, *t);
      const std::optional<EdgeContact> is = touching_side(displays[i], displays[j]);
      if (was && is && was->side != is->side) changed = true;
      if (was) saved_sides.insert(was->side);
      if (is) current_sides.insert(is->side);
    }
    if (!saved_sides.empty() && !current_sides.empty() &&
        std::none_of(current_sides.begin(), current_sides.end(),
                     [&](Edge e) { return saved_sides.contains(e); })) {
      changed = true;
    }
  }
  return changed;
}

// Every display was saved before, with the bounds the system reports for it now.
bool bounds_kept(const std::vector<Screen>& saved, const std::vector<Screen>& displays,
                 const SavedEntries& entries) {
  bool kept = !saved.empty();
  for (std::size_t i = 0; i < displays.size() && kept; ++i) {
    const Screen* s = entries.with_bounds(i);
    kept = s != nullptr && s->system->bounds == displays[i].system->bounds;
  }
  return kept;
}

// How an unplaced display `u` goes beside a placed one `p`: by rank, 0 for the pair the user just
// placed (at the gap they chose), 1 for a pair that touched on the same side when saved (at the
// saved canvas gap and offset), 2 for any other touching pair (as they touch on the desktop).
struct Choice {
  std::size_t u = 0;
  std::size_t p = 0;
  int rank = 3;
  double gap = 0.0;
  double offset = 0.0;
  Edge side = Edge::Right;
};

// Lays the displays out on the canvas one by one, each beside a display already placed, the
// best-ranked pair first.
class DisplayLayout {
 public:
  DisplayLayout(std::vector<Screen>& displays, const SavedEntries& entries,
                const std::optional<ScreenPlacement>& placement, PlacedPair pair,
                bool sides_changed)
      : displays_(displays),
        entries_(entries),
        placement_(placement),
        pair_(pair),
        sides_changed_(sides_changed),
        placed_(displays.size(), false) {}

  void put(std::size_t i, Point at) {
    displays_[i].x = at.x;
    displays_[i].y = at.y;
    placed_[i] = true;
  }

  // The root at `root_at`, the placement's reference where it was saved and, while the bounds
  // are all kept, every display but the moved one where it was saved; then the rest.
  void place(std::size_t root, Point root_at, bool bounds_kept) {
    const std::size_t n = displays_.size();
    put(root, root_at);
    if (pair_.reference) {
      if (const Screen* s = entries_.with_bounds(*pair_.reference))
        put(*pair_.reference, Point{s->x, s->y});
    }
    if (bounds_kept) {
      for (std::size_t i = 0; i < n; ++i) {
        if (pair_.moved && i == *pair_.moved) continue;
        const Screen* s = entries_.with_bounds(i);
        if (s != nullptr && s->system->bounds == displays_[i].system->bounds)
          put(i, Point{s->x, s->y});
      }
    }
    for (;;) {
      const auto unplaced = std::find(placed_.begin(), placed_.end(), false);
      if (unplaced == placed_.end()) break;
      if (const std::optional<Choice> best = best_choice()) {
        put(best->u, beside(*best));
        continue;
      }
      // A display that touches none placed: where it was saved, else as far from the root on the
      // canvas as on the desktop, one pixel counting as one millimetre.
      const auto i = static_cast<std::size_t>(unplaced - placed_.begin());
      if (const Screen* s = entries_.with_bounds(i); s != nullptr && !sides_changed_) {
        put(i, Point{s->x, s->y});
      } else {
        const DesktopRect& b = displays_[i].system->bounds;
        const DesktopRect& rb = displays_[root].system->bounds;
        put(i, Point{root_at.x + (b.x - rb.x), root_at.y + (b.y - rb.y)});
      }
    }
  }

 private:
  // The first pair of the lowest rank over the unplaced and placed displays that touch.
  std::optional<Choice> best_choice() const {
    const std::size_t n = displays_.size();
    std::optional<Choice> best;
    for (std::size_t u = 0; u < n; ++u) {
      if (placed_[u]) continue;
      for (std::size_t p = 0; p < n; ++p) {
        if (!placed_[p]) continue;
        const std::optional<EdgeContact> c = touching_side(displays_[u], displays_[p]);
        if (!c) continue;
        const Choice choice = rank(u, p, *c);
        if (!best || choice.rank < best->rank) best = choice;
      }
    }
    return best;
  }

  Choice rank(std::size_t u, std::size_t p, const EdgeContact& c) const {
    Choice choice{u, p, 2, c.gap, c.offset * mm_per_pixel(displays_[p], c.side), c.side};
    const bool pair_is_placement = pair_.reference && pair_.moved &&
                                   ((u == *pair_.moved && p == *pair_.reference) ||
                                    (u == *pair_.reference && p == *pair_.moved));
    if (pair_is_placement) {
      choice.rank = 0;
      choice.gap = placement_->layout.gap;
    } else if (!sides_changed_) {
      const Screen* su = entries_.with_bounds(u);
      const Screen* sp = entries_.with_bounds(p);
      if (su != nullptr && sp != nullptr && usable_scale(*sp, c.side)) {
        const std::optional<EdgeContact> was = touching_side(*su, *sp);
        const std::optional<EdgeContact> canvas = canvas_side(*su, *sp);
        if (was && was->side == c.side && canvas && canvas->side == c.side) {
          choice.rank = 1;
          choice.gap = canvas->gap;
          choice.offset += canvas->offset - was->offset * mm_per_pixel(*sp, c.side);
        }
      }
    }
    return choice;
  }

  // Where `u` goes beside `p`: on the side it touches, at the choice's gap and offset.
  Point beside(const Choice& choice) const {
    const Screen& u = displays_[choice.u];
    const Screen& p = displays_[choice.p];
    switch (choice.side) {
      case Edge::Right:
        return {p.x - u.width - choice.gap, p.y + choice.offset};
      case Edge::Left:
        return {p.x + p.width + choice.gap, p.y + choice.offset};
      case Edge::Bottom:
        return {p.x + choice.offset, p.y - u.height - choice.gap};
      case Edge::Top:
        return {p.x + choice.offset, p.y + p.height + choice.gap};
    }
    return {};
  }

  std::vector<Screen>& displays_;
  const SavedEntries& entries_;
  const std::optional<ScreenPlacement>& placement_;
  const PlacedPair pair_;
  const bool sides_changed_;
  std::vector<bool> placed_;
};

// The saved entries with this Node's displays updated or added.
std::vector<Screen> with_saved_displays(const std::vector<Screen>& saved, std::string_view node_id,
                                        const std::vector<Screen>& displays) {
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
  return next_saved;
}

// The Topology's Screens with this Node's replaced by its displays, where its first Screen stood
// (at the end for a Node new to the Topology).
std::vector<Screen> with_node_displays(const Topology& topology, std::string_view node_id,
                                       const std::vector<Screen>& displays) {
  std::vector<Screen> next;
  next.reserve(topology.screens.size() + displays.size());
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
  return next;
}

}  // namespace

std::expected<void, ArrangementError> merge_reported_displays(
    Topology& topology, std::vector<Screen>& saved, std::string_view node_id,
    std::vector<Screen> displays, const std::optional<ScreenPlacement>& placement) {
  if (auto valid = validate_system_displays(node_id, displays); !valid) return valid;
  if (id_taken_elsewhere(topology, node_id, displays))
    return std::unexpected(ArrangementError::ScreenIdTaken);
  displays = primary_first(std::move(displays));

  const SavedEntries entries(saved, node_id, displays);
  apply_sizes(displays, entries);

  const PlacedPair pair = placement ? placed_pair(displays, *placement) : PlacedPair{};
  // The layout grows from the primary, or from the display it was placed against when the
  // placement moved the primary itself.
  std::size_t root = 0;
  if (placement && pair.moved && *pair.moved == 0 && pair.reference) root = *pair.reference;
  const Point root_at = root_position(topology, node_id, entries.with_bounds(root));

  // A placement decides the layout itself; otherwise the saved one is kept where it still fits.
  const bool changed = !placement && sides_changed(displays, entries);
  const bool kept = placement.has_value() || bounds_kept(saved, displays, entries);
  DisplayLayout(displays, entries, placement, pair, changed).place(root, root_at, kept);

  std::vector<Screen> next_saved = with_saved_displays(saved, node_id, displays);
  std::vector<Screen> next = with_node_displays(topology, node_id, displays);
  saved = std::move(next_saved);
  if (next != topology.screens) {
    topology.screens = std::move(next);
    topology.raise_revision();
  }
  return {};
}

}  // namespace quillmere::domain::arrangement
