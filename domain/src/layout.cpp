#include "quillmere/domain/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace quillmere::domain {

namespace {

constexpr double mm_per_inch = 25.4;
constexpr double min_diagonal_inches = 5.0;
constexpr double max_diagonal_inches = 150.0;
constexpr double default_width_mm = 600.0;
constexpr double default_height_mm = 400.0;
constexpr double default_margin_mm = 40.0;
constexpr double default_spacing_mm = 80.0;

}  // namespace

std::string_view name(Edge edge) { return base::record::name_of(edge); }

std::string_view name(SizeSource source) { return base::record::name_of(source); }

std::string_view text(ScreenSizeError error) {
  switch (error) {
    case ScreenSizeError::NoDisplay:
      return "The Screen has no display to take its proportions from";
    case ScreenSizeError::InvalidSize:
      return "Invalid Screen size";
  }
  return "Invalid Screen size";
}

std::optional<SizeMm> SizeMm::plausible(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0.0) || !(height > 0.0)) {
    return std::nullopt;
  }
  const double diagonal = std::hypot(width, height) / mm_per_inch;
  if (!(diagonal >= min_diagonal_inches && diagonal <= max_diagonal_inches)) return std::nullopt;
  return SizeMm{width, height};
}

std::string DisplayMember::identity_text(std::string_view node_id, std::string_view member_id) {
  return fmt::format("{}:{}:{}", node_id.size(), node_id, member_id);
}

std::string Screen::default_id(std::string_view node_id) {
  return fmt::format("{}-screen", node_id);
}

Screen Screen::new_assumed(std::string_view node_id, double x, double y) {
  Screen screen;
  screen.id = default_id(node_id);
  screen.node_id = std::string(node_id);
  screen.x = x;
  screen.y = y;
  screen.width = default_width_mm;
  screen.height = default_height_mm;
  screen.size_source = SizeSource::Assumed;
  return screen;
}

std::expected<void, ScreenSizeError> Screen::resize_keeping_proportions(double width,
                                                                        double height) {
  if (!system) return std::unexpected(ScreenSizeError::NoDisplay);
  const double bw = system->bounds.width;
  const double bh = system->bounds.height;
  // Infinite bounds would turn the proportions into NaN, so they count as invalid too.
  if (!(bw > 0.0) || !(bh > 0.0) || !std::isfinite(bw) || !std::isfinite(bh)) {
    return std::unexpected(ScreenSizeError::InvalidSize);
  }
  double diagonal = std::hypot(width, height) / mm_per_inch;
  if (!std::isfinite(diagonal) || !(diagonal > 0.0))
    return std::unexpected(ScreenSizeError::InvalidSize);
  diagonal = std::clamp(diagonal, min_diagonal_inches, max_diagonal_inches);
  const double diagonal_mm = diagonal * mm_per_inch;
  const double pixel_diagonal = std::hypot(bw, bh);
  const SizeMm size{diagonal_mm * bw / pixel_diagonal, diagonal_mm * bh / pixel_diagonal};
  manual_size = size;
  size_source = SizeSource::Manual;
  this->width = size.width;
  this->height = size.height;
  return {};
}

const Screen* Topology::screen(std::string_view id) const {
  for (const Screen& s : screens) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Screen* Topology::screen(std::string_view id) {
  for (Screen& s : screens) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

void Topology::raise_revision() {
  if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
}

Point Topology::default_screen_position() const {
  // The right-most edge decides; a non-finite edge (NaN or infinite) is skipped so that a single
  // broken Screen cannot push the new one to infinity.
  std::optional<double> right;
  for (const Screen& s : screens) {
    const double edge = s.x + s.width;
    if (!std::isfinite(edge)) continue;
    if (!right || edge > *right) right = edge;
  }
  return Point{right ? *right + default_spacing_mm : default_margin_mm, default_margin_mm};
}

bool Topology::ensure_node_screen(std::string_view node_id) {
  for (const Screen& s : screens) {
    if (s.node_id == node_id) return false;
  }
  const Point at = default_screen_position();
  screens.push_back(Screen::new_assumed(node_id, at.x, at.y));
  raise_revision();
  return true;
}

bool Topology::move_clear_of_others(std::string_view node_id) {
  const auto overlap = [](const Screen& a, const Screen& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
  };
  Topology others;
  std::optional<double> left, top;
  bool overlapping = false;
  for (const Screen& own : screens) {
    if (own.node_id != node_id) {
      others.screens.push_back(own);
      continue;
    }
    left = left ? std::min(*left, own.x) : own.x;
    top = top ? std::min(*top, own.y) : own.y;
    for (const Screen& other : screens)
      if (other.node_id != node_id && overlap(own, other)) overlapping = true;
  }
  if (!overlapping || !left || !top) return false;
  const Point at = others.default_screen_position();
  const double dx = at.x - *left, dy = at.y - *top;
  if (!std::isfinite(dx) || !std::isfinite(dy)) return false;
  for (Screen& own : screens) {
    if (own.node_id != node_id) continue;
    own.x += dx;
    own.y += dy;
  }
  raise_revision();
  return true;
}

bool Topology::replace_node_id(const std::vector<Screen>& submitted, std::string_view own_node_id) {
  constexpr double epsilon = std::numeric_limits<double>::epsilon();
  bool positions_changed = false;
  for (const Screen& s : submitted) {
    if (!std::isfinite(s.x) || !std::isfinite(s.y)) continue;
    for (Screen& stored : screens) {
      if (stored.id != s.id || stored.node_id != s.node_id) continue;
      // Written as "not within epsilon" so that a stored NaN position is repaired as well.
      if (!(std::abs(stored.x - s.x) <= epsilon) || !(std::abs(stored.y - s.y) <= epsilon)) {
        stored.x = s.x;
        stored.y = s.y;
        positions_changed = true;
      }
      break;
    }
  }

  std::set<std::string_view> old_ids;
  std::set<std::string_view> new_ids;
  for (const Screen& s : screens) old_ids.insert(s.node_id);
  for (const Screen& s : submitted) new_ids.insert(s.node_id);
  std::vector<std::string_view> gone;
  std::vector<std::string_view> added;
  for (std::string_view id : old_ids) {
    if (!new_ids.contains(id)) gone.push_back(id);
  }
  for (std::string_view id : new_ids) {
    if (!old_ids.contains(id)) added.push_back(id);
  }

  if (gone.size() == 1 && added.size() == 1 && added.front() == own_node_id) {
    const std::string old_id(gone.front());
    for (Screen& stored : screens) {
      if (stored.node_id != old_id) continue;
      stored.node_id = std::string(own_node_id);
      for (const Screen& s : submitted) {
        if (s.node_id != own_node_id) continue;
        stored.id = s.id;
        // A non-finite submitted position would put the Screen nowhere; the old one stays.
        if (std::isfinite(s.x) && std::isfinite(s.y)) {
          stored.x = s.x;
          stored.y = s.y;
        }
        break;
      }
      break;
    }
    raise_revision();
    return true;
  }
  if (positions_changed) {
    raise_revision();
    return true;
  }
  return false;
}

}  // namespace quillmere::domain
