#pragma once
// The Node and Group settings the service reports and the settings page sends back, and the rule
// for a typed listening address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

// One keyboard shortcut: a key code of the chord key table and the held modifiers.
struct Chord {
  std::uint16_t key = 0;
  std::uint32_t modifiers = 0;  // 1 Ctrl, 2 Shift, 4 Alt, 8 Win
};
constexpr auto describe(base::record::Tag<Chord>) {
  return object<Chord>("Chord", member("key", &Chord::key), member("modifiers", &Chord::modifiers));
}

struct ClipboardPolicy {
  bool relay = false;
  // Copies their source marks secret are relayed too.
  bool relay_concealed = false;
};
constexpr auto describe(base::record::Tag<ClipboardPolicy>) {
  return object<ClipboardPolicy>("ClipboardPolicy", member("relay", &ClipboardPolicy::relay),
                                 member("relay_concealed", &ClipboardPolicy::relay_concealed));
}

// The Group's Hop settings (the Portal phase tuning is not part of them).
struct MeshSettings {
  double hop_speed = 0;
  bool system_transitions = false;
  bool corner_drift = false;
  bool corner_tilt = false;
  bool physical_portal_size = false;
  std::optional<ClipboardPolicy> clipboard;
};
constexpr auto describe(base::record::Tag<MeshSettings>) {
  using M = MeshSettings;
  return object<M>("MeshSettings", member("hop_speed", &M::hop_speed),
                   member("system_transitions", &M::system_transitions),
                   member("corner_drift", &M::corner_drift), member("corner_tilt", &M::corner_tilt),
                   member("physical_portal_size", &M::physical_portal_size),
                   member("clipboard", &M::clipboard));
}

// The keyboard-layout shortcut as this Node's configuration holds it.
struct LayoutToggleConfig {
  std::optional<Chord> override_chord;
  std::optional<Chord> effective;
};
constexpr auto describe(base::record::Tag<LayoutToggleConfig>) {
  using L = LayoutToggleConfig;
  return object<L>("LayoutToggleConfig", member("override_chord", &L::override_chord),
                   member("effective", &L::effective));
}

// The same shortcut as the Node status reports it, with the system's own one.
struct LayoutToggleView {
  std::optional<Chord> override_chord;
  std::optional<Chord> detected;
  std::optional<Chord> effective;
};
constexpr auto describe(base::record::Tag<LayoutToggleView>) {
  using L = LayoutToggleView;
  return object<L>("LayoutToggleView", member("override_chord", &L::override_chord),
                   member("detected", &L::detected), member("effective", &L::effective));
}

enum class CrashReportingConsent : std::uint8_t { Unanswered = 0, On = 1, Off = 2 };
constexpr auto wire_form(base::record::Tag<CrashReportingConsent>) {
  return WireForm<CrashReportingConsent, 3>{{"unanswered", "on", "off"}};
}

// Whether other devices may connect on private and on public networks.
struct NetworkAccessSetting {
  bool private_networks = false;  // "private"
  bool public_networks = false;   // "public"
};
constexpr auto describe(base::record::Tag<NetworkAccessSetting>) {
  using N = NetworkAccessSetting;
  return object<N>("NetworkAccessSetting", member("private", &N::private_networks),
                   member("public", &N::public_networks));
}

// This Node's configuration as the service reports it.
struct NodeConfig {
  Text node_id;
  // As the service prints it: "0.0.0.0:9240", "[::1]:9240".
  Text bind;
  bool mdns_enabled = false;
  std::optional<LayoutToggleConfig> layout_toggle;
  // The Node drives the real desktop rather than the in-memory one.
  bool use_platform_backends = false;
  std::optional<NetworkAccessSetting> network_access;
  CrashReportingConsent crash_reporting = CrashReportingConsent::Unanswered;
};
constexpr auto describe(base::record::Tag<NodeConfig>) {
  using N = NodeConfig;
  return object<N>(
      "NodeConfig", member("node_id", &N::node_id), member("bind", &N::bind),
      member("mdns_enabled", &N::mdns_enabled), member("layout_toggle", &N::layout_toggle),
      member("use_platform_backends", &N::use_platform_backends),
      member("network_access", &N::network_access), member("crash_reporting", &N::crash_reporting));
}

// Whether this Configurator's pipe session is unlocked.
struct ElevationState {
  bool elevated = false;
};
constexpr auto describe(base::record::Tag<ElevationState>) {
  return object<ElevationState>("ElevationState", member("elevated", &ElevationState::elevated));
}

// How the Node model's link to the service stands, as pages read it.
enum class NodeLink : std::uint8_t { Connecting = 0, Connected = 1, Unreachable = 2 };

// A listening address in its normal form: an IPv4 address, ":" and the port, or an IPv6 address
// in brackets, ":" and the port (1 to 65535). Only `parse` makes one.
class ListenAddress {
 public:
  // The address a user typed, checked and normalised: white space around it dropped, the port
  // 9240 when none is given; no value when it is not an acceptable address. The host keeps its
  // letters, zeros and abbreviations as typed.
  static std::optional<ListenAddress> parse(std::optional<std::string_view> typed);

  // Whether the settings page may offer to apply the typed text: connected, the current address
  // known, not locked, and the trimmed text (as typed, not normalised) not the current address.
  static bool can_apply(NodeLink link, const Text& current, bool locked,
                        std::optional<std::string_view> typed);

  const std::string& text() const { return text_; }
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;

 private:
  explicit ListenAddress(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace quillmere::configurator_kit
