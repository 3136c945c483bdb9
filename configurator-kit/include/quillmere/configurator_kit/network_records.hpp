#pragma once
// The service's network-access report: the setting it applies to its two firewall rules, who
// manages the firewall, and for each connected network whether other Nodes get through.

#include <cstdint>
#include <optional>

#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

enum class NetworkProfile : std::uint8_t { Public = 0, Private = 1, Domain = 2 };
constexpr auto wire_form(base::record::Tag<NetworkProfile>) {
  return WireForm<NetworkProfile, 3>{{"public", "private", "domain"}};
}

enum class InboundAccess : std::uint8_t {
  Allowed = 0,
  BlockedBySetting = 1,  // the setting for this network's profile is off
  FirewallOff = 2,
  RuleFailed = 3,  // updating the service's firewall rule failed
  ManagedElsewhere = 4,
  Unsupported = 5,  // cannot be determined
};
constexpr auto wire_form(base::record::Tag<InboundAccess>) {
  return WireForm<InboundAccess, 6>{{"allowed", "blocked_by_setting", "firewall_off", "rule_failed",
                                     "managed_elsewhere", "unsupported"}};
}

// One network this PC is on.
struct NetworkStatus {
  Text adapter;
  Text name;  // pages show the adapter when it is absent or blank
  std::optional<NetworkProfile> profile;
  SharedList<Text> addresses;
  InboundAccess access = InboundAccess::Allowed;
};
constexpr auto describe(base::record::Tag<NetworkStatus>) {
  using N = NetworkStatus;
  return object<N>("NetworkStatus", member("adapter", &N::adapter), member("name", &N::name),
                   member("profile", &N::profile), member("addresses", &N::addresses),
                   member("access", &N::access));
}

struct NetworkAccessStatus {
  Text computer_name;
  Text local_name;
  std::optional<NetworkAccessSetting> setting;
  // The service manages this PC's firewall rules, so the setting can be changed.
  bool managed = false;
  Text firewall_product;
  SharedList<NetworkStatus> networks;
  Text apply_error;  // why the last change could not be applied
  bool managed_elsewhere = false;
};
constexpr auto describe(base::record::Tag<NetworkAccessStatus>) {
  using N = NetworkAccessStatus;
  return object<N>("NetworkAccessStatus", member("computer_name", &N::computer_name),
                   member("local_name", &N::local_name), member("setting", &N::setting),
                   member("managed", &N::managed), member("firewall_product", &N::firewall_product),
                   member("networks", &N::networks), member("apply_error", &N::apply_error),
                   member("managed_elsewhere", &N::managed_elsewhere));
}

}  // namespace quillmere::configurator_kit
