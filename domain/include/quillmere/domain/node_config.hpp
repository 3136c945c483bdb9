#pragma once
// The Node configuration: this Node's own settings, which are not shared with the Group (the
// Node id, the listen address, LAN discovery, the keyboard-layout toggle, the desktop back-ends,
// the network access and the answer about crash reporting). The service stores it in config.json
// and reports it to the Configurator in the same form.

#include <cstdint>
#include <optional>
#include <string>

#include "quillmere/base/record.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/domain/layout.hpp"

namespace quillmere::domain {

// Inbound access for the firewall rules: allowed on private and on public network profiles. A
// field left out of a JSON form takes the default below.
struct NetworkAccessSetting {
  bool private_networks = true;
  bool public_networks = false;
  bool operator==(const NetworkAccessSetting&) const = default;
};
constexpr auto describe(base::record::Tag<NetworkAccessSetting>) {
  return base::record::fields<NetworkAccessSetting>(
      "NetworkAccessSetting",
      base::record::defaulted("private", &NetworkAccessSetting::private_networks),
      base::record::defaulted("public", &NetworkAccessSetting::public_networks));
}

// The chord that switches the keyboard layout on the Focus Node instead of being typed there.
struct LayoutToggleConfig {
  // The chord the user chose; none when the user chose none.
  std::optional<Chord> override_chord;
  // The chord in force: the override when one is set, else Space with the Windows key. Derived
  // by whoever changes the override, never chosen directly.
  std::optional<Chord> effective;
  bool operator==(const LayoutToggleConfig&) const = default;

  // The chord in force: the override when its key is not 0, else the effective chord when its
  // key is not 0, else none.
  std::optional<Chord> effective_chord() const {
    if (override_chord && override_chord->key != 0) return override_chord;
    if (effective && effective->key != 0) return effective;
    return std::nullopt;
  }
};
// In config.json and on the pipe: an absent key is none.
constexpr auto describe(base::record::Tag<LayoutToggleConfig>) {
  return base::record::fields<LayoutToggleConfig>(
      "LayoutToggleConfig",
      base::record::optional("override_chord", &LayoutToggleConfig::override_chord),
      base::record::optional("effective", &LayoutToggleConfig::effective));
}

// The user's answer about crash reports.
enum class CrashReporting : std::uint8_t { unanswered = 0, on = 1, off = 2 };
constexpr auto describe(base::record::Tag<CrashReporting>) {
  return base::record::enumeration<CrashReporting>(
      base::record::unit("unanswered", CrashReporting::unanswered),
      base::record::unit("on", CrashReporting::on), base::record::unit("off", CrashReporting::off));
}

// 0.0.0.0:9240
inline base::SocketAddr default_bind_address() { return base::SocketAddr::v4({0, 0, 0, 0}, 9240); }

struct NodeConfig {
  std::string node_id;
  base::SocketAddr bind = default_bind_address();
  bool mdns_enabled = false;
  LayoutToggleConfig layout_toggle;
  bool use_platform_backends = false;
  NetworkAccessSetting network_access;
  CrashReporting crash_reporting = CrashReporting::unanswered;
  bool operator==(const NodeConfig&) const = default;
};
constexpr auto describe(base::record::Tag<NodeConfig>) {
  constexpr auto listed = base::record::fields<NodeConfig>(
      "NodeConfig", base::record::required("node_id", &NodeConfig::node_id),
      base::record::defaulted("bind", &NodeConfig::bind),
      base::record::required("mdns_enabled", &NodeConfig::mdns_enabled),
      base::record::required("layout_toggle", &NodeConfig::layout_toggle),
      base::record::required("use_platform_backends", &NodeConfig::use_platform_backends),
      base::record::defaulted("network_access", &NodeConfig::network_access),
      base::record::defaulted("crash_reporting", &NodeConfig::crash_reporting));
  // config.json is the user's own file: a misspelt key is refused rather than lost.
  return listed.deny_unknown_fields();
}

}  // namespace quillmere::domain
