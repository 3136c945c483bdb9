#pragma once
// The service-mode network access: the Windows Firewall (state, registered products, rules) and
// the Network List Manager (each adapter's network name and category), over the firewall system
// layer. Every operation brings COM up and down on its own thread and gives failures as text.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/platform/firewall_system.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/network_access.hpp"

namespace quillmere::service {

namespace windows_access {

inline constexpr std::string_view target = "quillmere_core::network_access::windows";
inline constexpr std::string_view firewall_target =
    "quillmere_core::network_access::windows::firewall";
inline constexpr std::size_t rule_batch = 32;
inline constexpr std::int32_t firewall_category = 2;  // NET_FW_RULE_CATEGORY_FIREWALL

// The rule categories a product's VARIANT holds, or why it holds none that can be read.
[[nodiscard]] AccessResult<std::vector<std::int32_t>> categories_of(
    const platform::firewall::CategoryVariant& variant);
// The display name of the first product owning the firewall category; none when no product does.
[[nodiscard]] AccessResult<std::optional<std::string>> registered_product(
    const std::vector<platform::firewall::ProductElement>& products);
// A rule read back; unreadable properties take values that match no desired rule.
FirewallRule rule_of(const platform::firewall::RuleProperties& properties);
// What adding a rule sets.
platform::firewall::NewRule new_rule(const FirewallRule& rule);
// The GUID an adapter name spells (its hexadecimal digits, 32 of them, braces or not).
std::optional<platform::firewall::Guid> adapter_guid(std::string_view adapter_name);
NetworkCategory network_category(std::optional<std::int32_t> value);
// A system failure as shown: its message trimmed of white space.
std::string error_text(const platform::firewall::SystemFailure& failure);

}  // namespace windows_access

class WindowsNetworkAccess final : public NetworkAccessBackend,
                                   public Firewall,
                                   public std::enable_shared_from_this<WindowsNetworkAccess> {
 public:
  using Adapters = std::function<AccessResult<std::vector<network::InterfaceAdapter>>()>;

  WindowsNetworkAccess(std::filesystem::path program_path,
                       std::shared_ptr<platform::firewall::FirewallSystem> system,
                       Adapters adapters = network::adapter_addresses);

  // NetworkAccessBackend
  std::string computer_name() override;
  [[nodiscard]] AccessResult<std::vector<AdapterNetwork>> networks() override;
  std::shared_ptr<Firewall> firewall() override { return shared_from_this(); }
  std::unique_ptr<network::ChangeSubscription> watch_network_changes() override;

  // Firewall
  std::string program_path() const override;
  [[nodiscard]] AccessResult<FirewallState> state() override;
  [[nodiscard]] AccessResult<std::vector<FirewallRule>> rules() override;
  [[nodiscard]] AccessResult<std::vector<FirewallRule>> rules_named(
      const std::vector<std::string>& names) override;
  [[nodiscard]] AccessResult<> add_rule(const FirewallRule& rule) override;
  [[nodiscard]] AccessResult<> remove_rule(const std::string& name) override;

 private:
  template <class F>
  auto with_com(F&& fn) -> decltype(fn());

  std::filesystem::path program_path_;
  std::shared_ptr<platform::firewall::FirewallSystem> system_;
  Adapters adapters_;
};

// The file of the simulated rule store where the system has no firewall of its own:
// $QUILLMERE_FIREWALL_STORE, else "simulated-firewall.json" in the service's data folder.
[[nodiscard]] AccessResult<std::filesystem::path> firewall_store_path();
// This system's firewall: the Windows Firewall on Windows, the simulated store elsewhere.
[[nodiscard]] AccessResult<std::shared_ptr<platform::firewall::FirewallSystem>> system_firewall();

}  // namespace quillmere::service
