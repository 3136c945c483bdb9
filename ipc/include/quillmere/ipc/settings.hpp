#pragma once
// The Node's network-access report and an offered update, as the service reports them to the
// Configurator. (The Group's hop settings are registers::MeshSettings, the network-access
// setting, Portal choice and settings are the domain's records.)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/record.hpp"
#include "quillmere/domain/node_config.hpp"

namespace quillmere::base::json {
class JsonWriter;
}

namespace quillmere::ipc {

// The network category of an adapter.
enum class NetworkProfile : std::uint8_t { public_network = 0, private_network = 1, domain = 2 };
constexpr auto describe(base::record::Tag<NetworkProfile>) {
  return base::record::enumeration<NetworkProfile>(
      base::record::unit("public", NetworkProfile::public_network),
      base::record::unit("private", NetworkProfile::private_network),
      base::record::unit("domain", NetworkProfile::domain));
}

// Whether the Node can be reached through an adapter.
enum class InboundAccess : std::uint8_t {
  allowed = 0,
  blocked_by_setting = 1,
  firewall_off = 2,
  rule_failed = 3,
  managed_elsewhere = 4,
  unsupported = 5,
};
constexpr auto describe(base::record::Tag<InboundAccess>) {
  using A = InboundAccess;
  return base::record::enumeration<A>(
      base::record::unit("allowed", A::allowed),
      base::record::unit("blocked_by_setting", A::blocked_by_setting),
      base::record::unit("firewall_off", A::firewall_off),
      base::record::unit("rule_failed", A::rule_failed),
      base::record::unit("managed_elsewhere", A::managed_elsewhere),
      base::record::unit("unsupported", A::unsupported));
}

// An IPv4 address, written in dotted decimal ("10.0.0.5").
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  bool operator==(const Ipv4Address&) const = default;
  std::string to_string() const;
};
void write_json(base::json::JsonWriter& w, const Ipv4Address& address);

// One network adapter of the report.
struct NetworkStatus {
  std::string adapter;
  std::optional<std::string> name;
  std::optional<NetworkProfile> profile;
  std::vector<Ipv4Address> addresses;
  InboundAccess access = InboundAccess::unsupported;
  bool operator==(const NetworkStatus&) const = default;
};
constexpr auto describe(base::record::Tag<NetworkStatus>) {
  return base::record::fields<NetworkStatus>(
      "NetworkStatus", base::record::required("adapter", &NetworkStatus::adapter),
      base::record::optional("name", &NetworkStatus::name),
      base::record::optional("profile", &NetworkStatus::profile),
      base::record::required("addresses", &NetworkStatus::addresses),
      base::record::required("access", &NetworkStatus::access));
}

// The Node's network access: its setting, whether it manages the firewall, and each adapter.
struct NetworkAccessStatus {
  std::string computer_name;
  std::optional<std::string> local_name;
  domain::NetworkAccessSetting setting;
  bool managed = false;
  bool managed_elsewhere = false;
  std::optional<std::string> firewall_product;
  std::vector<NetworkStatus> networks;
  std::optional<std::string> apply_error;
  bool operator==(const NetworkAccessStatus&) const = default;
};
constexpr auto describe(base::record::Tag<NetworkAccessStatus>) {
  using S = NetworkAccessStatus;
  return base::record::fields<S>("NetworkAccessStatus",
                                 base::record::required("computer_name", &S::computer_name),
                                 base::record::optional("local_name", &S::local_name),
                                 base::record::required("setting", &S::setting),
                                 base::record::required("managed", &S::managed),
                                 base::record::required("managed_elsewhere", &S::managed_elsewhere),
                                 base::record::optional("firewall_product", &S::firewall_product),
                                 base::record::required("networks", &S::networks),
                                 base::record::optional("apply_error", &S::apply_error));
}

// An update the update service offers.
struct AvailableUpdate {
  std::string version;
  std::string release_notes;
  std::string download_url;
  bool operator==(const AvailableUpdate&) const = default;
};
constexpr auto describe(base::record::Tag<AvailableUpdate>) {
  return base::record::fields<AvailableUpdate>(
      "AvailableUpdate", base::record::required("version", &AvailableUpdate::version),
      base::record::required("release_notes", &AvailableUpdate::release_notes),
      base::record::required("download_url", &AvailableUpdate::download_url));
}

}  // namespace quillmere::ipc
