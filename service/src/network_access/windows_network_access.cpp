#include "quillmere/service/windows_network_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "quillmere/base/hex.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/mesh/data_dir.hpp"
#include "quillmere/service/firewall.hpp"
#include "quillmere/service/network_records.hpp"

namespace quillmere::service {

namespace fw = platform::firewall;

namespace windows_access {
std::string error_text(const fw::SystemFailure& failure) {
  return std::string(base::utf8::trim_white_space(failure.message));
}

AccessResult<std::vector<std::int32_t>> categories_of(const fw::CategoryVariant& variant) {
  namespace vt = fw::variant_type;
  if (variant.type == vt::empty) return std::vector<std::int32_t>{};
  std::uint16_t element_type = 0;
  if (variant.type == (vt::array | vt::i4)) {
    element_type = vt::i4;
  } else if (variant.type == (vt::array | vt::variant)) {
    element_type = vt::variant;
  } else {
    return std::unexpected(
        fmt::format("Unexpected firewall category VARIANT type {}", variant.type));
  }
  const auto& array = variant.array;
  if (!array || array->dimensions != 1 || array->element_type != element_type)
    return std::unexpected(std::string("Invalid Windows Firewall category array"));
  std::vector<std::int32_t> out;
  for (std::int64_t index = array->lower_bound; index <= array->upper_bound; ++index) {
    const auto at = static_cast<std::size_t>(index - array->lower_bound);
    if (at >= array->elements.size())
      return std::unexpected(std::string("Invalid Windows Firewall category array"));
    const auto& element = array->elements[at];
    if (element_type == vt::variant && element.type != vt::i4)
      return std::unexpected(std::string("Invalid Windows Firewall category value"));
    out.push_back(element.value);
  }
  return out;
}

AccessResult<std::optional<std::string>> registered_product(
    const std::vector<fw::ProductElement>& products) {
  std::optional<std::string> owner;
  for (const auto& product : products) {
    if (!product.is_product) return std::unexpected(std::string("No such interface supported"));
    if (!product.categories) return std::unexpected(error_text(product.categories.error()));
    auto categories = categories_of(*product.categories);
    if (!categories) return std::unexpected(std::move(categories.error()));
    // Every product is read, so that an unreadable later one fails the read as a whole.
    if (!owner && std::ranges::find(*categories, firewall_category) != categories->end())
      owner = product.display_name.value_or("");
  }
  return owner;
}

FirewallRule rule_of(const fw::RuleProperties& p) {
  return FirewallRule{
      .name = p.name.value_or(""),
      .description = p.description.value_or(""),
      .grouping = p.grouping.value_or(""),
      .application_name = p.application_name.value_or(""),
      .local_ports = p.local_ports.value_or(""),
      .remote_addresses = p.remote_addresses.value_or(""),
      .protocol = p.protocol.value_or(0xFFFFFFFF),
      .profiles = p.profiles.value_or(0),
      .enabled = p.direction == 1 && p.action == 1 && p.enabled == true,
  };
}

fw::NewRule new_rule(const FirewallRule& rule) {
  return fw::NewRule{
      .name = rule.name,
      .description = rule.description,
      .grouping = rule.grouping,
      .application_name = rule.application_name,
      .direction = 1,
      .protocol = rule.protocol,
      .local_ports = rule.local_ports,
      .remote_addresses = rule.remote_addresses,
      .profiles = rule.profiles,
      .interface_types = "All",
      .action = 1,
      .enabled = rule.enabled,
  };
}

std::optional<fw::Guid> adapter_guid(std::string_view adapter_name) {
  std::vector<unsigned> digits;
  for (char c : adapter_name) {
    if (int v = base::hex::digit_value(c); v >= 0) digits.push_back(static_cast<unsigned>(v));
  }
  if (digits.size() != 32) return std::nullopt;
  const auto take = [&](std::size_t from, std::size_t count) {
    std::uint64_t v = 0;
    for (std::size_t i = from; i < from + count; ++i) v = (v << 4) | digits[i];
    return v;
  };
  fw::Guid guid;
  guid.data1 = static_cast<std::uint32_t>(take(0, 8));
  guid.data2 = static_cast<std::uint16_t>(take(8, 4));
  guid.data3 = static_cast<std::uint16_t>(take(12, 4));
  for (std::size_t i = 0; i < 8; ++i)
    guid.data4[i] = static_cast<std::uint8_t>(take(16 + 2 * i, 2));
  return guid;
}

NetworkCategory network_category(std::optional<std::int32_t> value) {
  if (!value) return NetworkCategory::unknown;
  switch (*value) {
    case 0:
      return NetworkCategory::public_network;
    case 1:
      return NetworkCategory::private_network;
    case 2:
      return NetworkCategory::domain_authenticated;
    default:
      return NetworkCategory::unknown;
  }
}

}  // namespace windows_access

using windows_access::error_text;

WindowsNetworkAccess::WindowsNetworkAccess(std::filesystem::path program_path,
                                           std::shared_ptr<fw::FirewallSystem> system,
                                           Adapters adapters)
    : program_path_(std::move(program_path)),
      system_(std::move(system)),
      adapters_(std::move(adapters)) {}

// COM around one operation on the calling thread: a thread already in another apartment goes on
// without uninitialising afterwards.
template <class F>
auto WindowsNetworkAccess::with_com(F&& fn) -> decltype(fn()) {
  bool owned = true;
  if (auto initialized = system_->initialize(); !initialized) {
    if (initialized.error().code != fw::changed_mode)
      return std::unexpected(fmt::format("COM: {}", error_text(initialized.error())));
    owned = false;
  }
  auto result = fn();
  if (owned) system_->uninitialize();
  return result;
}

std::string WindowsNetworkAccess::computer_name() {
  return platform::network::physical_dns_host_name();
}

std::unique_ptr<network::ChangeSubscription> WindowsNetworkAccess::watch_network_changes() {
  return network::watch_network_changes();
}

std::string WindowsNetworkAccess::program_path() const {
  return base::utf8::lossy(program_path_.string());
}

AccessResult<FirewallState> WindowsNetworkAccess::state() {
  return with_com([&]() -> AccessResult<FirewallState> {
    FirewallState state;
    for (auto [profile, field] : {std::pair{1u, &FirewallState::domain_enabled},
                                  std::pair{2u, &FirewallState::private_enabled},
                                  std::pair{4u, &FirewallState::public_enabled}}) {
      auto enabled = system_->firewall_enabled(profile);
      if (!enabled) return std::unexpected(error_text(enabled.error()));
      state.*field = *enabled;
    }
    auto products = system_->products();
    auto product = products ? windows_access::registered_product(*products)
                            : AccessResult<std::optional<std::string>>(
                                  std::unexpected(error_text(products.error())));
    if (product) {
      state.product = std::move(*product);
    } else {
      base::log::debug(windows_access::firewall_target,
                       "could not read registered Windows Firewall products",
                       {base::log::field("error", product.error())});
    }
    return state;
  });
}

AccessResult<std::vector<FirewallRule>> WindowsNetworkAccess::rules() {
  return with_com([&]() -> AccessResult<std::vector<FirewallRule>> {
    auto cursor = system_->enumerate_rules();
    if (!cursor) return std::unexpected(error_text(cursor.error()));
    if (!*cursor) return std::unexpected(error_text({fw::invalid_pointer, "Invalid pointer"}));
    std::vector<FirewallRule> out;
    while (true) {
      auto batch = (*cursor)->next(windows_access::rule_batch);
      if (!batch) return std::unexpected(error_text(batch.error()));
      for (const auto& element : *batch) {
        if (element) out.push_back(windows_access::rule_of(*element));
      }
      if (batch->size() < windows_access::rule_batch) break;
    }
    return out;
  });
}

AccessResult<std::vector<FirewallRule>> WindowsNetworkAccess::rules_named(
    const std::vector<std::string>& names) {
  return with_com([&]() -> AccessResult<std::vector<FirewallRule>> {
    std::vector<FirewallRule> out;
    for (const auto& name : names) {
      auto found = system_->rule_item(name);
      if (found) {
        out.push_back(windows_access::rule_of(*found));
      } else if (found.error().code != fw::file_not_found) {
        return std::unexpected(error_text(found.error()));
      }
    }
    return out;
  });
}

AccessResult<> WindowsNetworkAccess::add_rule(const FirewallRule& rule) {
  return with_com([&]() -> AccessResult<> {
    if (auto added = system_->add_rule(windows_access::new_rule(rule)); !added)
      return std::unexpected(error_text(added.error()));
    return {};
  });
}

AccessResult<> WindowsNetworkAccess::remove_rule(const std::string& name) {
  return with_com([&]() -> AccessResult<> {
    if (auto removed = system_->remove_rule(name); !removed)
      return std::unexpected(error_text(removed.error()));
    return {};
  });
}

AccessResult<std::vector<AdapterNetwork>> WindowsNetworkAccess::networks() {
  auto adapters = adapters_();
  if (!adapters) return std::unexpected(std::move(adapters.error()));

  network::NetworkListTable listed;
  auto read = with_com([&]() -> AccessResult<> {
    auto connections = system_->network_connections();
    if (!connections) return std::unexpected(error_text(connections.error()));
    for (const auto& c : *connections) {
      if (!c.adapter_id || !c.has_network) continue;
      listed[*c.adapter_id] = {c.name, windows_access::network_category(c.category)};
    }
    return {};
  });
  if (!read) {
    base::log::debug(windows_access::target, "could not read the Network List Manager",
                     {base::log::field("error", read.error())});
    listed.clear();
  }

  return network::records_from_adapter_table(std::move(*adapters), listed);
}

AccessResult<std::filesystem::path> firewall_store_path() {
  if (const char* store = std::getenv("QUILLMERE_FIREWALL_STORE"); store && *store)
    return std::filesystem::path(store);
  auto folder = mesh::data_dir::service_data_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / "simulated-firewall.json";
}

AccessResult<std::shared_ptr<fw::FirewallSystem>> system_firewall() {
  return fw::system_firewall(firewall_store_path);
}

namespace firewall {

AccessResult<std::size_t> remove_rules() {
  auto system = system_firewall();
  if (!system) return std::unexpected(std::move(system.error()));
  // Only the rule operations are used: no program path.
  auto access = std::make_shared<WindowsNetworkAccess>(std::filesystem::path(), std::move(*system));
  return remove_group_rules(*access);
}

}  // namespace firewall
}  // namespace quillmere::service
