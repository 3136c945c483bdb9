#include "quillmere/protocol/registers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quillmere::protocol::registers {

namespace {

constexpr auto& kind_names = base::record::description<RegisterKind>.names;

double normalise_field(double v, double fallback, double lowest, double highest) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lowest, highest);
}

bool finite_size(const std::optional<domain::SizeMm>& s) {
  return !s || (std::isfinite(s->width) && std::isfinite(s->height));
}

// Every float of a Screen that is stored: a non-finite one would be written as null and make
// the whole register unreadable at the next start.
bool finite_screen(const domain::Screen& s) {
  if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.width) ||
      !std::isfinite(s.height)) {
    return false;
  }
  if (!finite_size(s.reported_size) || !finite_size(s.manual_size)) return false;
  if (s.scale_factor && !std::isfinite(*s.scale_factor)) return false;
  if (s.system) {
    const auto& b = s.system->bounds;
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) ||
        !std::isfinite(b.height)) {
      return false;
    }
  }
  return true;
}

bool bytes_within(std::string_view s, std::size_t lo, std::size_t hi) {
  return s.size() >= lo && s.size() <= hi;
}

}  // namespace

std::string_view name(RegisterKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kind_names.size() ? kind_names[i] : std::string_view("unknown");
}

std::optional<RegisterKind> register_kind_from_name(std::string_view n) {
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (kind_names[i] == n) return static_cast<RegisterKind>(i);
  }
  return std::nullopt;
}

std::string RegisterKey::to_string() const {
  if (!has_id(kind)) return std::string(name(kind));
  return fmt::format("{}(\"{}\")", name(kind), id);
}

PhaseTuning PhaseTuning::normalised() const {
  PhaseTuning n;
  n.min_speed = normalise_field(min_speed, 500.0, 100.0, 1500.0);
  n.lookahead = normalise_field(lookahead, 150.0, 50.0, 400.0);
  n.max_distance = normalise_field(max_distance, 260.0, 50.0, 600.0);
  n.min_travel = normalise_field(min_travel, 60.0, 0.0, 300.0);
  n.direction_smoothing = normalise_field(direction_smoothing, 80.0, 0.0, 300.0);
  n.cancel_grace = normalise_field(cancel_grace, 50.0, 0.0, 200.0);
  n.recede_min_speed = normalise_field(recede_min_speed, 500.0, 100.0, 1500.0);
  n.recede_max_distance = normalise_field(recede_max_distance, 260.0, 50.0, 600.0);
  return n;
}

bool Register::is_consistent() const {
  if (value.kind() != key.kind) return false;
  if (version.counter >= version_counter_ceiling) return false;
  switch (key.kind) {
    case RegisterKind::Screen: {
      const auto& e = *value.get_if<RegisterKind::Screen>();
      return key.id == e.screen.id && std::isfinite(e.order) && finite_screen(e.screen) &&
             e.screen.has_valid_bounds();
    }
    case RegisterKind::HopSpeed:
      return std::isfinite(*value.get_if<RegisterKind::HopSpeed>());
    case RegisterKind::PhaseTuning: {
      // Equality is IEEE: a NaN field never equals its normalised default.
      const auto& t = *value.get_if<RegisterKind::PhaseTuning>();
      return t == t.normalised();
    }
    case RegisterKind::PortalChoice:
      return value.get_if<RegisterKind::PortalChoice>()->is_valid();
    case RegisterKind::Portal: {
      const auto& s = *value.get_if<RegisterKind::Portal>();
      if (!bytes_within(key.id, 1, domain::max_portal_key_bytes) || !s.is_valid()) return false;
      return std::ranges::all_of(s.style, [](const auto& kv) { return std::isfinite(kv.second); });
    }
    case RegisterKind::Member:
      return key.id == value.get_if<RegisterKind::Member>()->node_id;
    case RegisterKind::MeshHash:
      return bytes_within(*value.get_if<RegisterKind::MeshHash>(), 1, max_mesh_hash_bytes);
    case RegisterKind::ClipboardPolicy:
    case RegisterKind::SystemTransitions:
    case RegisterKind::CornerDrift:
    case RegisterKind::CornerTilt:
    case RegisterKind::PhysicalPortalSize:
      return true;
  }
  return false;
}

RegisterPrecedence Register::precedence() const {
  RegisterPrecedence p;
  p.version = version;
  if (const auto* m = value.get_if<RegisterKind::Member>()) {
    p.admitted = m->admitted;
    p.removed = m->removed;
  }
  return p;
}

// ---- sizes, counted without writing (kept in step with the binary form of the descriptions; a
// test compares them over every kind)

namespace {

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::size_t str_size(std::string_view s) { return varint_size(s.size()) + s.size(); }

std::size_t opt_str_size(const std::optional<std::string>& s) { return 1 + (s ? str_size(*s) : 0); }

std::size_t size_of(const Version& v) { return varint_size(v.counter) + str_size(v.node); }

std::size_t size_of(const base::SocketAddr& a) {
  return 1 + (a.is_v4() ? 4 : 16) + varint_size(a.port());
}

std::size_t size_of(const domain::Screen& s) {
  std::size_t n = str_size(s.id) + str_size(s.node_id) + 4 * 8;
  n += 1 + (s.reported_size ? 16 : 0);
  n += 1 + (s.manual_size ? 16 : 0);
  n += varint_size(static_cast<std::uint64_t>(s.size_source));
  n += 1 + (s.pixel_width ? varint_size(*s.pixel_width) : 0);
  n += 1 + (s.pixel_height ? varint_size(*s.pixel_height) : 0);
  n += 1 + (s.scale_factor ? 8 : 0);
  n += 1;
  if (s.system) {
    n += 4 * 8 + varint_size(s.system->members.size()) + 1;
    for (const auto& m : s.system->members) n += str_size(m.id) + str_size(m.name);
  }
  return n;
}

std::size_t size_of(const domain::ColourMap& m) {
  std::size_t n = varint_size(m.size());
  for (const auto& [k, c] : m) n += str_size(k) + c.size();
  return n;
}

std::size_t size_of(const std::set<std::string>& s) {
  std::size_t n = varint_size(s.size());
  for (const auto& e : s) n += str_size(e);
  return n;
}

std::size_t size_of(const domain::PortalChoice& c) {
  return varint_size(static_cast<std::uint64_t>(c.mode)) + str_size(c.portal) +
         size_of(c.favourites);
}

std::size_t size_of(const domain::PortalSettings& s) {
  std::size_t n = varint_size(s.style.size());
  for (const auto& [k, v] : s.style) n += str_size(k) + 8;
  n += opt_str_size(s.palette);
  n += 1;
  n += size_of(s.enabled_palettes);
  n += varint_size(s.palette_edits.size());
  for (const auto& [k, m] : s.palette_edits) n += str_size(k) + size_of(m);
  n += varint_size(s.user_palettes.size());
  for (const auto& p : s.user_palettes) n += str_size(p.name) + size_of(p.colors);
  return n;
}

std::size_t size_of(const Member& m) {
  std::size_t n = str_size(m.node_id) + str_size(m.display_name) + m.fingerprint.size();
  n += varint_size(m.addresses.size());
  for (const auto& a : m.addresses) n += size_of(a);
  n += size_of(m.admitted) + 1 + opt_str_size(m.model) + opt_str_size(m.os);
  return n;
}

std::size_t payload_size(const RegisterValue& v) {
  return std::visit(
      [](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ScreenEntry>) {
          return size_of(p.screen) + 2 + 8;
        } else if constexpr (std::is_same_v<T, ClipboardPolicy>) {
          return 2;
        } else if constexpr (std::is_same_v<T, double>) {
          return 8;
        } else if constexpr (std::is_same_v<T, bool>) {
          return 1;
        } else if constexpr (std::is_same_v<T, PhaseTuning>) {
          return 8 * 8;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return str_size(p);
        } else {
          return size_of(p);
        }
      },
      v.payload);
}

}  // namespace

std::size_t encoded_size(const Register& reg) {
  std::size_t n = varint_size(static_cast<std::uint64_t>(reg.key.kind));
  if (has_id(reg.key.kind)) n += str_size(reg.key.id);
  n += varint_size(reg.value.payload.index()) + payload_size(reg.value);
  return n + size_of(reg.version);
}

}  // namespace quillmere::protocol::registers
