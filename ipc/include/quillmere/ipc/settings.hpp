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

namespace quillmere::json {
class JsonWriter;
}

namespace quillmere::ipc {

// The network category of an adapter.
enum class NetworkProfile : std::uint8_t { public_network = 0, private_network = 1, domain = 2 };
constexpr auto describe(record::Tag<NetworkProfile>) {
  return record::enumeration<NetworkProfile>(
      record::unit("public", NetworkProfile::public_network),
      record::unit("private", NetworkProfile::private_network),
      record::unit("domain", NetworkProfile::domain));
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
constexpr auto describe(record::Tag<InboundAccess>) {
  using A = InboundAccess;
  return record::enumeration<A>(record::unit("allowed", A::allowed),
                                record::unit("blocked_by_setting", A::blocked_by_setting),
                                record::unit("firewall_off", A::firewall_off),
                                record::unit("rule_failed", A::rule_failed),
                                record::unit("managed_elsewhere", A::managed_elsewhere),
                                record::unit("unsupported", A::unsupported));
}

// An IPv4 address, written in dotted decimal ("10.0.0.5").
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  bool operator==(const Ipv4Address&) const = default;
  std::string to_string() const;
};
void write_json(json::JsonWriter& w, const Ipv4Address& address);

// One network adapter of the report.
struct NetworkStatus {
  std::string adapter;
  std::optional<std::string> name;
  std::optional<NetworkProfile> profile;
  std::vector<Ipv4Address> addresses;
  InboundAccess access = InboundAccess::unsupported;
  bool operator==(const NetworkStatus&) const = default;
};
constexpr auto describe(record::Tag<NetworkStatus>) {
  return record::fields<NetworkStatus>("NetworkStatus",
                                       record::required("adapter", &NetworkStatus::adapter),
                                       record::optional("name", &NetworkStatus::name),
                                       record::optional("profile", &NetworkStatus::profile),
                                       record::required("addresses", &NetworkStatus::addresses),
                                       record::required("access", &NetworkStatus::access));
}

// The Node's network access: its setting, whether it manages the firewall, and each adapter.
struct NetworkAccessStatus {
  std::string computer_name;
  std::optional<std::string> local_name;
  NetworkAccessSetting setting;
  bool managed = false;
  bool managed_elsewhere = false;
  std::optional<std::string> firewall_product;
  std::vector<NetworkStatus> networks;
  std::optional<std::string> apply_error;
  bool operator==(const NetworkAccessStatus&) const = default;
};
constexpr auto describe(record::Tag<NetworkAccessStatus>) {
  using S = NetworkAccessStatus;
  return record::fields<S>(
      "NetworkAccessStatus", record::required("computer_name", &S::computer_name),
      record::optional("local_name", &S::local_name), record::required("setting", &S::setting),
      record::required("managed", &S::managed),
      record::required("managed_elsewhere", &S::managed_elsewhere),
      record::optional("firewall_product", &S::firewall_product),
      record::required("networks", &S::networks), record::optional("apply_error", &S::apply_error));
}

// An update the update service offers.
struct AvailableUpdate {
  std::string version;
  std::string release_notes;
  std::string download_url;
  bool operator==(const AvailableUpdate&) const = default;
};
constexpr auto describe(record::Tag<AvailableUpdate>) {
  return record::fields<AvailableUpdate>(
      "AvailableUpdate", record::required("version", &AvailableUpdate::version),
      record::required("release_notes", &AvailableUpdate::release_notes),
      record::required("download_url", &AvailableUpdate::download_url));
}

}  // namespace quillmere::ipc
