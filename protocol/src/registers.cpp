#include "quillmere/protocol/registers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quillmere/base/failure.hpp"
#include "quillmere/domain/json_forms.hpp"
#include "quillmere/protocol/layout_codec.hpp"

namespace quillmere::registers {

namespace {

constexpr std::array<std::string_view, register_kind_count> kind_names = {
    "Screen",     "ClipboardPolicy",    "HopSpeed",    "SystemTransitions", "CornerDrift",
    "CornerTilt", "PhysicalPortalSize", "PhaseTuning", "PortalChoice",      "Portal",
    "Member",     "MeshHash",
};

double normalise_field(double v, double fallback, double lowest, double highest) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lowest, highest);
}

bool finite_size(const std::optional<SizeMm>& s) {
  return !s || (std::isfinite(s->width) && std::isfinite(s->height));
}

// Every float of a Screen that is stored: a non-finite one would be written as null and make
// the whole register unreadable at the next start.
bool finite_screen(const Screen& s) {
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
      return key.id == e.screen.id && std::isfinite(e.order) && finite_screen(e.screen);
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
      if (!bytes_within(key.id, 1, max_portal_key_bytes) || !s.is_valid()) return false;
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

// ---- binary form

using binary_codec::Reader;
using binary_codec::Result;
using binary_codec::Writer;

void write_value(Writer& w, const RegisterKey& v) {
  binary_codec::write_index(w, static_cast<std::uint32_t>(v.kind));
  if (has_id(v.kind)) binary_codec::write_str(w, v.id);
}

Result<void> read_value(Reader& r, RegisterKey& v) {
  auto index = binary_codec::read_index(r, register_kind_count);
  if (!index) return std::unexpected(index.error());
  v.kind = static_cast<RegisterKind>(*index);
  v.id.clear();
  if (has_id(v.kind)) {
    auto id = binary_codec::read_str(r);
    if (!id) return std::unexpected(id.error());
    v.id = std::move(*id);
  }
  return {};
}

void write_value(Writer& w, const Version& v) {
  binary_codec::write_varint(w, v.counter);
  binary_codec::write_str(w, v.node);
}

Result<void> read_value(Reader& r, Version& v) {
  QM_TRY(binary_codec::read_value(r, v.counter));
  return binary_codec::read_value(r, v.node);
}

void write_value(Writer& w, const ScreenEntry& v) {
  write_value(w, v.screen);
  binary_codec::write_bool(w, v.active);
  binary_codec::write_bool(w, v.saved);
  binary_codec::write_f64(w, v.order);
}

Result<void> read_value(Reader& r, ScreenEntry& v) {
  QM_TRY(read_value(r, v.screen));
  QM_TRY(binary_codec::read_value(r, v.active));
  QM_TRY(binary_codec::read_value(r, v.saved));
  return binary_codec::read_value(r, v.order);
}

void write_value(Writer& w, const ClipboardPolicy& v) {
  binary_codec::write_bool(w, v.relay);
  binary_codec::write_bool(w, v.relay_concealed);
}

Result<void> read_value(Reader& r, ClipboardPolicy& v) {
  QM_TRY(binary_codec::read_value(r, v.relay));
  return binary_codec::read_value(r, v.relay_concealed);
}

namespace {
template <class F>
void for_each_tuning_field(PhaseTuning& t, F&& f) {
  for (double* p :
       {&t.min_speed, &t.lookahead, &t.max_distance, &t.min_travel, &t.direction_smoothing,
        &t.cancel_grace, &t.recede_min_speed, &t.recede_max_distance}) {
    f(*p);
  }
}
}  // namespace

void write_value(Writer& w, const PhaseTuning& v) {
  for (double d : {v.min_speed, v.lookahead, v.max_distance, v.min_travel, v.direction_smoothing,
                   v.cancel_grace, v.recede_min_speed, v.recede_max_distance}) {
    binary_codec::write_f64(w, d);
  }
}

Result<void> read_value(Reader& r, PhaseTuning& v) {
  Result<void> result;
  for_each_tuning_field(v, [&](double& d) {
    if (!result) return;
    result = binary_codec::read_value(r, d);
  });
  return result;
}

void write_value(Writer& w, const Member& v) {
  binary_codec::write_str(w, v.node_id);
  binary_codec::write_str(w, v.display_name);
  binary_codec::write_fixed(w, v.fingerprint);
  binary_codec::write_seq(w, v.addresses, [](Writer& w2, const SocketAddr& a) {
    binary_codec::write_socket_addr(w2, a);
  });
  write_value(w, v.admitted);
  binary_codec::write_bool(w, v.removed);
  binary_codec::write_value(w, v.model);
  binary_codec::write_value(w, v.os);
}

Result<void> read_value(Reader& r, Member& v) {
  QM_TRY(binary_codec::read_value(r, v.node_id));
  QM_TRY(binary_codec::read_value(r, v.display_name));
  QM_TRY(binary_codec::read_value(r, v.fingerprint));
  auto addresses = binary_codec::read_seq<SocketAddr>(
      r, [](Reader& r2) { return binary_codec::read_socket_addr(r2); });
  if (!addresses) return std::unexpected(addresses.error());
  v.addresses = std::move(*addresses);
  QM_TRY(read_value(r, v.admitted));
  QM_TRY(binary_codec::read_value(r, v.removed));
  QM_TRY(binary_codec::read_value(r, v.model));
  return binary_codec::read_value(r, v.os);
}

void write_value(Writer& w, const RegisterValue& v) {
  binary_codec::write_index(w, static_cast<std::uint32_t>(v.payload.index()));
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, double>) {
          binary_codec::write_f64(w, payload);
        } else if constexpr (std::is_same_v<T, bool>) {
          binary_codec::write_bool(w, payload);
        } else if constexpr (std::is_same_v<T, std::string>) {
          binary_codec::write_str(w, payload);
        } else {
          write_value(w, payload);
        }
      },
      v.payload);
}

namespace {
template <std::size_t I>
Result<void> read_payload(Reader& r, RegisterPayload& payload) {
  std::variant_alternative_t<I, RegisterPayload> value{};
  if constexpr (std::is_same_v<decltype(value), double> || std::is_same_v<decltype(value), bool> ||
                std::is_same_v<decltype(value), std::string>) {
    QM_TRY(binary_codec::read_value(r, value));
  } else {
    QM_TRY(read_value(r, value));
  }
  payload.emplace<I>(std::move(value));
  return {};
}

template <std::size_t... I>
Result<void> read_payload_at(Reader& r, RegisterPayload& payload, std::size_t index,
                             std::index_sequence<I...>) {
  Result<void> result;
  static_cast<void>(((index == I ? (result = read_payload<I>(r, payload), true) : false) || ...));
  return result;
}
}  // namespace

Result<void> read_value(Reader& r, RegisterValue& v) {
  auto index = binary_codec::read_index(r, register_kind_count);
  if (!index) return std::unexpected(index.error());
  return read_payload_at(r, v.payload, *index, std::make_index_sequence<register_kind_count>{});
}

void write_value(Writer& w, const Register& v) {
  write_value(w, v.key);
  write_value(w, v.value);
  write_value(w, v.version);
}

Result<void> read_value(Reader& r, Register& v) {
  QM_TRY(read_value(r, v.key));
  QM_TRY(read_value(r, v.value));
  return read_value(r, v.version);
}

void write_value(Writer& w, const RegisterPrecedence& v) {
  binary_codec::write_option_tag(w, v.admitted.has_value());
  if (v.admitted) write_value(w, *v.admitted);
  binary_codec::write_bool(w, v.removed);
  write_value(w, v.version);
}

Result<void> read_value(Reader& r, RegisterPrecedence& v) {
  auto present = binary_codec::read_option_tag(r);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    Version admitted;
    QM_TRY(read_value(r, admitted));
    v.admitted = std::move(admitted);
  } else {
    v.admitted.reset();
  }
  QM_TRY(binary_codec::read_value(r, v.removed));
  return read_value(r, v.version);
}

void write_value(Writer& w, const DigestEntry& v) {
  write_value(w, v.key);
  write_value(w, v.precedence);
}

Result<void> read_value(Reader& r, DigestEntry& v) {
  QM_TRY(read_value(r, v.key));
  return read_value(r, v.precedence);
}

void write_value(Writer& w, const RegisterDigest& v) {
  binary_codec::write_seq(w, v.entries,
                          [](Writer& w2, const DigestEntry& e) { write_value(w2, e); });
}

Result<void> read_value(Reader& r, RegisterDigest& v) {
  auto entries = binary_codec::read_seq<DigestEntry>(r, [](Reader& r2) -> Result<DigestEntry> {
    DigestEntry e;
    if (auto ok = read_value(r2, e); !ok) return std::unexpected(ok.error());
    return e;
  });
  if (!entries) return std::unexpected(entries.error());
  v.entries = std::move(*entries);
  return {};
}

// ---- sizes, counted without writing (kept in step with the writers above and the Layout and
// Portal record writers; a test compares them over every kind)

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

std::size_t size_of(const SocketAddr& a) {
  return 1 + (a.is_v4() ? 4 : 16) + varint_size(a.port());
}

std::size_t size_of(const Screen& s) {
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

std::size_t size_of(const ColourMap& m) {
  std::size_t n = varint_size(m.size());
  for (const auto& [k, c] : m) n += str_size(k) + c.size();
  return n;
}

std::size_t size_of(const std::set<std::string>& s) {
  std::size_t n = varint_size(s.size());
  for (const auto& e : s) n += str_size(e);
  return n;
}

std::size_t size_of(const PortalChoice& c) {
  return varint_size(static_cast<std::uint64_t>(c.mode)) + str_size(c.portal) +
         size_of(c.favourites);
}

std::size_t size_of(const PortalSettings& s) {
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

// ---- JSON form as written

using json::JsonWriter;

void write_json(JsonWriter& w, const RegisterKey& v) {
  if (!has_id(v.kind)) {
    w.string(name(v.kind));
    return;
  }
  w.begin_object();
  w.member(name(v.kind), v.id);
  w.end_object();
}

void write_json(JsonWriter& w, const Version& v) {
  w.begin_object();
  w.member("counter", v.counter);
  w.member("node", v.node);
  w.end_object();
}

void write_json(JsonWriter& w, const ScreenEntry& v) {
  w.begin_object();
  w.member("screen", v.screen);
  w.member("active", v.active);
  w.member("saved", v.saved);
  w.member("order", v.order);
  w.end_object();
}

void write_json(JsonWriter& w, const ClipboardPolicy& v) {
  w.begin_object();
  w.member("relay", v.relay);
  w.member("relay_concealed", v.relay_concealed);
  w.end_object();
}

void write_json(JsonWriter& w, const PhaseTuning& v) {
  w.begin_object();
  w.member("min_speed", v.min_speed);
  w.member("lookahead", v.lookahead);
  w.member("max_distance", v.max_distance);
  w.member("min_travel", v.min_travel);
  w.member("direction_smoothing", v.direction_smoothing);
  w.member("cancel_grace", v.cancel_grace);
  w.member("recede_min_speed", v.recede_min_speed);
  w.member("recede_max_distance", v.recede_max_distance);
  w.end_object();
}

void write_json(JsonWriter& w, const Member& v) {
  w.begin_object();
  w.member("node_id", v.node_id);
  w.member("display_name", v.display_name);
  w.member("fingerprint", v.fingerprint);
  w.member("addresses", v.addresses);
  w.member("admitted", v.admitted);
  w.member("removed", v.removed);
  w.member("model", v.model);
  w.member("os", v.os);
  w.end_object();
}

void write_json(JsonWriter& w, const RegisterValue& v) {
  w.begin_object();
  w.key(name(v.kind()));
  std::visit([&](const auto& payload) { write_json(w, payload); }, v.payload);
  w.end_object();
}

void write_json(JsonWriter& w, const Register& v) {
  w.begin_object();
  w.member("key", v.key);
  w.member("value", v.value);
  w.member("version", v.version);
  w.end_object();
}

}  // namespace quillmere::registers
