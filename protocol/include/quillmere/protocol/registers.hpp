#pragma once
// Registers: the replicated settings of a Mesh. A register is one setting: a key names it, a
// value of the key's kind holds it and a version stamps the write that produced it. The replica
// keeps at most one register per key, ordered by key; registers travel between Nodes in the
// compact binary form and are stored in mesh.json in their JSON form.
//
// This header holds the records with their descriptions, their order and consistency rules. The
// binary form comes from the descriptions wherever the codec is included; the JSON forms of a
// stored register are declared in quillmere/protocol/registers_json.hpp. How the replica stores,
// merges and publishes registers lives with the replica.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/mesh_settings.hpp"
#include "quillmere/domain/portal_settings.hpp"

namespace quillmere::protocol::registers {

// The kinds of register, in wire-index order. Screen, Portal and Member carry an id; the others
// name one Group-wide setting.
enum class RegisterKind : std::uint8_t {
  Screen = 0,
  ClipboardPolicy = 1,
  HopSpeed = 2,
  SystemTransitions = 3,
  CornerDrift = 4,
  CornerTilt = 5,
  PhysicalPortalSize = 6,
  PhaseTuning = 7,
  PortalChoice = 8,
  Portal = 9,
  Member = 10,
  MeshHash = 11,
};
inline constexpr std::uint32_t register_kind_count = 12;
constexpr auto describe(base::record::Tag<RegisterKind>) {
  using K = RegisterKind;
  return base::record::enumeration<K>(
      base::record::unit("Screen", K::Screen),
      base::record::unit("ClipboardPolicy", K::ClipboardPolicy),
      base::record::unit("HopSpeed", K::HopSpeed),
      base::record::unit("SystemTransitions", K::SystemTransitions),
      base::record::unit("CornerDrift", K::CornerDrift),
      base::record::unit("CornerTilt", K::CornerTilt),
      base::record::unit("PhysicalPortalSize", K::PhysicalPortalSize),
      base::record::unit("PhaseTuning", K::PhaseTuning),
      base::record::unit("PortalChoice", K::PortalChoice), base::record::unit("Portal", K::Portal),
      base::record::unit("Member", K::Member), base::record::unit("MeshHash", K::MeshHash));
}

// "Screen", "ClipboardPolicy", ... as written in JSON.
std::string_view name(RegisterKind kind);
std::optional<RegisterKind> register_kind_from_name(std::string_view name);
constexpr bool has_id(RegisterKind kind) {
  return kind == RegisterKind::Screen || kind == RegisterKind::Portal ||
         kind == RegisterKind::Member;
}

// Longest id of a Portal register and longest MeshHash text, in bytes.
inline constexpr std::size_t max_mesh_hash_bytes = 64;

// The first version counter no replica takes in. Far above anything an honest Group reaches, and
// far below the 64-bit maximum, so a register near that maximum (a member's fault or a corrupted
// file) is refused alike everywhere instead of raising every counter to where writes must stop.
inline constexpr std::uint64_t version_counter_ceiling = std::uint64_t{1} << 63;

// Names one register. `id` is the Screen id, Portal key or Node id for the three keyed kinds and
// empty for every other kind. Keys order by kind index, then by id compared as bytes (a proper
// prefix first: ab < abc < b).
struct RegisterKey {
  RegisterKind kind = RegisterKind::ClipboardPolicy;
  std::string id;

  static RegisterKey screen(std::string screen_id) {
    return {RegisterKind::Screen, std::move(screen_id)};
  }
  static RegisterKey portal(std::string portal_key) {
    return {RegisterKind::Portal, std::move(portal_key)};
  }
  static RegisterKey member(std::string node_id) {
    return {RegisterKind::Member, std::move(node_id)};
  }
  // A key of a kind without id.
  static RegisterKey of(RegisterKind kind) { return {kind, {}}; }

  // For log fields: `HopSpeed`, `Screen("desk-screen")`.
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const RegisterKey& a, const RegisterKey& b) {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    return a.id.compare(b.id) <=> 0;
  }
  friend bool operator==(const RegisterKey&, const RegisterKey&) = default;
};

namespace detail {
// A key of a kind with id is that kind's variant with the id as data, any other key a variant
// without data: {"Screen":"desk-screen"} and "HopSpeed"; in binary the kind's index, then the id
// of a keyed kind.
template <RegisterKind K>
constexpr auto key_entry() {
  constexpr std::string_view n =
      base::record::description<RegisterKind>.names[static_cast<std::size_t>(K)];
  if constexpr (has_id(K)) {
    return base::record::payload<std::string>(
        n,
        [](RegisterKey& k, std::string&& id) {
          k.kind = K;
          k.id = std::move(id);
        },
        [](const RegisterKey& k) -> const std::string& { return k.id; });
  } else {
    return base::record::unit(n, [](RegisterKey& k) {
      k.kind = K;
      k.id.clear();
    });
  }
}
template <std::size_t... I>
constexpr auto key_entries(std::index_sequence<I...>) {
  return base::record::enumeration_by<RegisterKey>(
      [](const RegisterKey& k) { return static_cast<std::size_t>(k.kind); },
      key_entry<static_cast<RegisterKind>(I)>()...);
}
}  // namespace detail

constexpr auto describe(base::record::Tag<RegisterKey>) {
  return detail::key_entries(std::make_index_sequence<register_kind_count>{});
}

// The write that produced a register: the writer's counter after the write and its Node id.
// Versions order by counter, then by node as bytes.
struct Version {
  std::uint64_t counter = 0;
  std::string node;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.counter <=> b.counter; c != 0) return c;
    return a.node.compare(b.node) <=> 0;
  }
  friend bool operator==(const Version&, const Version&) = default;
};
constexpr auto describe(base::record::Tag<Version>) {
  return base::record::fields<Version>("Version",
                                       base::record::required("counter", &Version::counter),
                                       base::record::required("node", &Version::node));
}

// The value of a Screen register.
struct ScreenEntry {
  domain::Screen screen;
  bool active = false;  // part of the current Layout
  bool saved = false;   // part of the saved set of Screens
  double order = 0.0;   // place among the Screens, ascending
  bool operator==(const ScreenEntry&) const = default;
};
constexpr auto describe(base::record::Tag<ScreenEntry>) {
  return base::record::fields<ScreenEntry>("ScreenEntry",
                                           base::record::required("screen", &ScreenEntry::screen),
                                           base::record::required("active", &ScreenEntry::active),
                                           base::record::required("saved", &ScreenEntry::saved),
                                           base::record::required("order", &ScreenEntry::order));
}

// The Hop settings' records are the domain's; the registers below hold them one field each.
using domain::ClipboardPolicy;
using domain::MeshSettings;

// How pointer motion starts, follows and ends Portal attempts. Used in its normalised form.
struct PhaseTuning {
  double min_speed = 500.0;
  double lookahead = 150.0;
  double max_distance = 260.0;
  double min_travel = 60.0;
  double direction_smoothing = 80.0;
  double cancel_grace = 50.0;
  double recede_min_speed = 500.0;
  double recede_max_distance = 260.0;

  bool operator==(const PhaseTuning&) const = default;

  // Every field clamped to its range; a non-finite field becomes its default.
  PhaseTuning normalised() const;
};
constexpr auto describe(base::record::Tag<PhaseTuning>) {
  return base::record::fields<PhaseTuning>(
      "PhaseTuning", base::record::required("min_speed", &PhaseTuning::min_speed),
      base::record::required("lookahead", &PhaseTuning::lookahead),
      base::record::required("max_distance", &PhaseTuning::max_distance),
      base::record::required("min_travel", &PhaseTuning::min_travel),
      base::record::required("direction_smoothing", &PhaseTuning::direction_smoothing),
      base::record::required("cancel_grace", &PhaseTuning::cancel_grace),
      base::record::required("recede_min_speed", &PhaseTuning::recede_min_speed),
      base::record::required("recede_max_distance", &PhaseTuning::recede_max_distance));
}

// One member of the Mesh.
struct Member {
  std::string node_id;
  std::string display_name;
  std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of the member's certificate
  std::vector<base::SocketAddr> addresses;
  Version admitted;  // the write that admitted the member
  bool removed = false;
  std::optional<std::string> model;
  std::optional<std::string> os;
  bool operator==(const Member&) const = default;
};
constexpr auto describe(base::record::Tag<Member>) {
  return base::record::fields<Member>("Member", base::record::required("node_id", &Member::node_id),
                                      base::record::required("display_name", &Member::display_name),
                                      base::record::required("fingerprint", &Member::fingerprint),
                                      base::record::required("addresses", &Member::addresses),
                                      base::record::required("admitted", &Member::admitted),
                                      base::record::required("removed", &Member::removed),
                                      base::record::optional("model", &Member::model),
                                      base::record::optional("os", &Member::os));
}

// The payload of each kind, at the kind's index.
using RegisterPayload = std::variant<ScreenEntry,             // Screen
                                     ClipboardPolicy,         // ClipboardPolicy
                                     double,                  // HopSpeed
                                     bool,                    // SystemTransitions
                                     bool,                    // CornerDrift
                                     bool,                    // CornerTilt
                                     bool,                    // PhysicalPortalSize
                                     PhaseTuning,             // PhaseTuning
                                     domain::PortalChoice,    // PortalChoice
                                     domain::PortalSettings,  // Portal
                                     Member,                  // Member
                                     std::string>;            // MeshHash

template <RegisterKind K>
using payload_t = std::variant_alternative_t<static_cast<std::size_t>(K), RegisterPayload>;

// The value of a register: one payload, whose index is its kind.
struct RegisterValue {
  RegisterPayload payload;

  RegisterKind kind() const { return static_cast<RegisterKind>(payload.index()); }

  template <RegisterKind K>
  static RegisterValue of(payload_t<K> v) {
    return RegisterValue{
        RegisterPayload(std::in_place_index<static_cast<std::size_t>(K)>, std::move(v))};
  }
  // The payload when the value is of kind K, else null.
  template <RegisterKind K>
  const payload_t<K>* get_if() const {
    return std::get_if<static_cast<std::size_t>(K)>(&payload);
  }
  template <RegisterKind K>
  payload_t<K>* get_if() {
    return std::get_if<static_cast<std::size_t>(K)>(&payload);
  }

  static RegisterValue screen(ScreenEntry v) { return of<RegisterKind::Screen>(std::move(v)); }
  static RegisterValue clipboard_policy(ClipboardPolicy v) {
    return of<RegisterKind::ClipboardPolicy>(v);
  }
  static RegisterValue hop_speed(double v) { return of<RegisterKind::HopSpeed>(v); }
  static RegisterValue system_transitions(bool v) { return of<RegisterKind::SystemTransitions>(v); }
  static RegisterValue corner_drift(bool v) { return of<RegisterKind::CornerDrift>(v); }
  static RegisterValue corner_tilt(bool v) { return of<RegisterKind::CornerTilt>(v); }
  static RegisterValue physical_portal_size(bool v) {
    return of<RegisterKind::PhysicalPortalSize>(v);
  }
  static RegisterValue phase_tuning(PhaseTuning v) { return of<RegisterKind::PhaseTuning>(v); }
  static RegisterValue portal_choice(domain::PortalChoice v) {
    return of<RegisterKind::PortalChoice>(std::move(v));
  }
  static RegisterValue portal(domain::PortalSettings v) {
    return of<RegisterKind::Portal>(std::move(v));
  }
  static RegisterValue member(Member v) { return of<RegisterKind::Member>(std::move(v)); }
  static RegisterValue mesh_hash(std::string v) { return of<RegisterKind::MeshHash>(std::move(v)); }

  friend bool operator==(const RegisterValue&, const RegisterValue&) = default;
};
// The payload is the variant of its kind's name: {"HopSpeed":500.0}; in binary the kind's index,
// then the payload.
constexpr auto describe(base::record::Tag<RegisterValue>) {
  return base::record::alternatives(&RegisterValue::payload,
                                    base::record::description<RegisterKind>.names);
}

// One field of the Hop settings and the register that holds it.
template <RegisterKind K, auto Field>
struct MeshSettingRegister {
  static constexpr RegisterKind kind = K;
  static constexpr auto field = Field;
};

// Calls `f` with each field of the Hop settings and its register, in register order. This is
// the one list of which register holds which setting: writing, reading and comparing the
// settings all walk it.
template <class F>
constexpr void for_each_mesh_setting(F&& f) {
  f(MeshSettingRegister<RegisterKind::HopSpeed, &MeshSettings::hop_speed>{});
  f(MeshSettingRegister<RegisterKind::SystemTransitions, &MeshSettings::system_transitions>{});
  f(MeshSettingRegister<RegisterKind::CornerDrift, &MeshSettings::corner_drift>{});
  f(MeshSettingRegister<RegisterKind::CornerTilt, &MeshSettings::corner_tilt>{});
  f(MeshSettingRegister<RegisterKind::PhysicalPortalSize, &MeshSettings::physical_portal_size>{});
  f(MeshSettingRegister<RegisterKind::ClipboardPolicy, &MeshSettings::clipboard>{});
}

// Sets the field of `settings` that a register of the value's kind holds, as it is; false when
// the kind holds no Hop setting.
inline bool read_mesh_setting(const RegisterValue& value, MeshSettings& settings) {
  bool read = false;
  for_each_mesh_setting([&]<class S>(S) {
    if (const auto* held = value.get_if<S::kind>()) {
      settings.*S::field = *held;
      read = true;
    }
  });
  return read;
}

// The rank by which the replica decides between two registers of one key: a Member's admission
// first (absent before present), then its removal (false before true), then the register's
// version. An incoming register replaces the stored one only when it ranks strictly higher.
struct RegisterPrecedence {
  std::optional<Version> admitted;
  bool removed = false;
  Version version;

  friend std::strong_ordering operator<=>(const RegisterPrecedence&,
                                          const RegisterPrecedence&) = default;
  friend bool operator==(const RegisterPrecedence&, const RegisterPrecedence&) = default;
};
constexpr auto describe(base::record::Tag<RegisterPrecedence>) {
  return base::record::fields<RegisterPrecedence>(
      "RegisterPrecedence", base::record::optional("admitted", &RegisterPrecedence::admitted),
      base::record::required("removed", &RegisterPrecedence::removed),
      base::record::required("version", &RegisterPrecedence::version));
}

struct Register {
  RegisterKey key;
  RegisterValue value;
  Version version;

  // Whether the replica may take this register in: the value's kind equals the key's and the
  // kind's own rule holds (matching ids, finite stored floats, a Screen's bounds rule, the
  // normalised PhaseTuning, the bounds of Portal records and MeshHash texts). A version counter at
  // or above version_counter_ceiling is refused too.
  bool is_consistent() const;
  RegisterPrecedence precedence() const;

  friend bool operator==(const Register&, const Register&) = default;
};
constexpr auto describe(base::record::Tag<Register>) {
  return base::record::fields<Register>("Register", base::record::required("key", &Register::key),
                                        base::record::required("value", &Register::value),
                                        base::record::required("version", &Register::version));
}

// One register of a digest: its key and its precedence.
struct DigestEntry {
  RegisterKey key;
  RegisterPrecedence precedence;
  friend bool operator==(const DigestEntry&, const DigestEntry&) = default;
};
constexpr auto describe(base::record::Tag<DigestEntry>) {
  return base::record::fields<DigestEntry>(
      "DigestEntry", base::record::required("key", &DigestEntry::key),
      base::record::required("precedence", &DigestEntry::precedence));
}

// Every key a replica holds with the precedence of its register, in key order.
struct RegisterDigest {
  std::vector<DigestEntry> entries;
  friend bool operator==(const RegisterDigest&, const RegisterDigest&) = default;
};
constexpr auto describe(base::record::Tag<RegisterDigest>) {
  return base::record::fields<RegisterDigest>(
      "RegisterDigest", base::record::required("entries", &RegisterDigest::entries));
}

// The exact number of bytes of the register's binary form, counted without writing it.
std::size_t encoded_size(const Register& reg);

}  // namespace quillmere::protocol::registers
