#pragma once
// The system layer under the firewall and network-list access: the few primitives the service's
// Windows Firewall and Network List Manager logic calls, each as the system answers it (a status
// code with the system's message, properties that may be unreadable, enumerations in batches).
// What the answers mean (fallbacks, category decoding, texts) is decided above this layer.
//
// On Windows the layer is the Windows Firewall's and the Network List Manager's COM interfaces.
// Elsewhere the firewall is a simulated rule store, persisted in a file so that a later process
// (the removal mode) finds the rules an earlier one left, and the network list is simulated. The
// simulated store can be told to fail any operation and can hold foreign rules, unreadable
// properties and other vendors' products.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/failure.hpp"
#include "quillmere/base/json_fwd.hpp"
#include "quillmere/base/record.hpp"

namespace quillmere::platform::firewall {

// A failed call: its status code (an HRESULT on Windows) and the system's message for it.
struct SystemFailure {
  std::uint32_t code = 0;
  std::string message;
  friend bool operator==(const SystemFailure&, const SystemFailure&) = default;
};

template <class T = void>
using SystemResult = std::expected<T, SystemFailure>;

// Status codes the logic above tells apart.
inline constexpr std::uint32_t file_not_found = 0x80070002;  // a rule name without a rule
inline constexpr std::uint32_t changed_mode = 0x80010106;  // the thread lives in another apartment
inline constexpr std::uint32_t invalid_pointer = 0x80004003;
inline constexpr std::uint32_t generic_failure = 0x80004005;

// One rule's properties as the system reads them, in the order they are read; none: the property
// could not be read.
struct RuleProperties {
  std::optional<std::int32_t> direction;  // 1 inbound, 2 outbound
  std::optional<std::int32_t> action;     // 0 block, 1 allow
  std::optional<bool> enabled;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> grouping;
  std::optional<std::string> application_name;
  std::optional<std::uint32_t> protocol;
  std::optional<std::string> local_ports;
  std::optional<std::string> remote_addresses;
  std::optional<std::uint32_t> profiles;
  friend bool operator==(const RuleProperties&, const RuleProperties&) = default;
};
constexpr auto describe(base::record::Tag<RuleProperties>) {
  using R = RuleProperties;
  return base::record::fields<R>("RuleProperties",
                                 base::record::optional("direction", &R::direction),
                                 base::record::optional("action", &R::action),
                                 base::record::optional("enabled", &R::enabled),
                                 base::record::optional("name", &R::name),
                                 base::record::optional("description", &R::description),
                                 base::record::optional("grouping", &R::grouping),
                                 base::record::optional("application_name", &R::application_name),
                                 base::record::optional("protocol", &R::protocol),
                                 base::record::optional("local_ports", &R::local_ports),
                                 base::record::optional("remote_addresses", &R::remote_addresses),
                                 base::record::optional("profiles", &R::profiles))
      .object_only();
}

// Everything adding a rule sets, in the order it is set (the protocol before the ports).
struct NewRule {
  std::string name;
  std::string description;
  std::string grouping;
  std::string application_name;
  std::int32_t direction = 1;
  std::uint32_t protocol = 0;
  std::string local_ports;
  std::string remote_addresses;
  std::uint32_t profiles = 0;
  std::string interface_types;
  std::int32_t action = 1;
  bool enabled = false;
  friend bool operator==(const NewRule&, const NewRule&) = default;
};

// VARIANT types as far as a product's rule categories use them.
namespace variant_type {
inline constexpr std::uint16_t empty = 0;
inline constexpr std::uint16_t i4 = 3;
inline constexpr std::uint16_t variant = 12;
inline constexpr std::uint16_t array = 0x2000;
}  // namespace variant_type

// One element of a SAFEARRAY: its type and, for VT_I4 (or a VT_VARIANT holding VT_I4), the value.
struct VariantElement {
  std::uint16_t type = variant_type::i4;
  std::int32_t value = 0;
};
// A SAFEARRAY: its dimensions, element type, bounds of dimension 1 (inclusive) and the elements
// from the lower bound on; an index without an element cannot be read.
struct SafeArray {
  std::uint32_t dimensions = 1;
  std::uint16_t element_type = variant_type::i4;
  std::int32_t lower_bound = 0;
  std::int32_t upper_bound = -1;
  std::vector<VariantElement> elements;
};
// A VARIANT of a product's rule categories: its type and the array it holds, when any.
struct CategoryVariant {
  std::uint16_t type = variant_type::empty;
  std::optional<SafeArray> array;
};

// One element of the registered products' enumeration.
struct ProductElement {
  bool is_product = true;                   // the element holds an object answering INetFwProduct
  std::optional<std::string> display_name;  // none: it could not be read
  SystemResult<CategoryVariant> categories;
};

// The GUID of a network adapter.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// One connection of the Network List Manager; none: that read failed.
struct NetworkConnection {
  std::optional<Guid> adapter_id;
  bool has_network = true;  // GetNetwork succeeded
  std::optional<std::string> name;
  std::optional<std::int32_t> category;
};

// A rule enumeration: each call to next gives up to `count` elements; an element that holds no
// rule object is none. Fewer than `count` elements: the enumeration has ended.
class RuleCursor {
 public:
  virtual ~RuleCursor() = default;
  [[nodiscard]] virtual SystemResult<std::vector<std::optional<RuleProperties>>> next(
      std::size_t count) = 0;
};

class FirewallSystem {
 public:
  virtual ~FirewallSystem() = default;

  // Brings COM up on the calling thread (multithreaded apartment); `changed_mode` when the thread
  // lives in another apartment already. Each success is matched by one uninitialize.
  [[nodiscard]] virtual SystemResult<> initialize() = 0;
  virtual void uninitialize() = 0;

  [[nodiscard]] virtual SystemResult<bool> firewall_enabled(std::uint32_t profile) = 0;
  [[nodiscard]] virtual SystemResult<std::vector<ProductElement>> products() = 0;
  [[nodiscard]] virtual SystemResult<std::unique_ptr<RuleCursor>> enumerate_rules() = 0;
  [[nodiscard]] virtual SystemResult<RuleProperties> rule_item(const std::string& name) = 0;
  [[nodiscard]] virtual SystemResult<> add_rule(const NewRule& rule) = 0;
  [[nodiscard]] virtual SystemResult<> remove_rule(const std::string& name) = 0;
  [[nodiscard]] virtual SystemResult<std::vector<NetworkConnection>> network_connections() = 0;
};

// Where a system without a firewall of its own keeps the simulated store, or why it cannot.
using StorePath = std::function<std::expected<std::filesystem::path, std::string>()>;

// This system's firewall and network list: on Windows the Windows Firewall and the Network List
// Manager; elsewhere the simulated store in the file `simulated_store` names (asked only there).
[[nodiscard]] std::expected<std::shared_ptr<FirewallSystem>, std::string> system_firewall(
    const StorePath& simulated_store);

// The operations of the simulated system that can be told to fail.
enum class Operation {
  initialize,
  firewall_enabled,
  products,
  enumerate_rules,
  next_rules,
  rule_item,
  add_rule,
  remove_rule,
  network_connections,
};

// Why the simulated store cannot be opened: its file cannot be read (refused, too large, not a
// file), or it holds no rule store. The text names the file.
enum class StoreErrorKind : std::uint8_t { Unreadable, NotAStore };
using StoreError = base::KindError<StoreErrorKind, StoreErrorKind::NotAStore>;

// The simulated rule store. Rules added or removed are written to the store file (when it has
// one) at once; opening reads what an earlier process left. Safe from several threads.
class SimulatedFirewallSystem final : public FirewallSystem {
 public:
  // In memory only.
  SimulatedFirewallSystem();
  // Over a store file (created on the first change), or why the file cannot be used.
  [[nodiscard]] static std::expected<std::shared_ptr<SimulatedFirewallSystem>, StoreError> open(
      std::filesystem::path store);

  // The store file's text: {"rules": [...]} in the pretty form, and its strict reading.
  static std::string store_text(const std::vector<RuleProperties>& rules);
  [[nodiscard]] static base::json::ReadResult<std::vector<RuleProperties>> parse_store(
      std::string_view text);

  [[nodiscard]] SystemResult<> initialize() override;
  void uninitialize() override;
  [[nodiscard]] SystemResult<bool> firewall_enabled(std::uint32_t profile) override;
  [[nodiscard]] SystemResult<std::vector<ProductElement>> products() override;
  [[nodiscard]] SystemResult<std::unique_ptr<RuleCursor>> enumerate_rules() override;
  [[nodiscard]] SystemResult<RuleProperties> rule_item(const std::string& name) override;
  [[nodiscard]] SystemResult<> add_rule(const NewRule& rule) override;
  [[nodiscard]] SystemResult<> remove_rule(const std::string& name) override;
  [[nodiscard]] SystemResult<std::vector<NetworkConnection>> network_connections() override;

  // Makes `operation` fail with `failure` until cleared; with a name only for that rule name.
  void fail(Operation operation, SystemFailure failure, std::optional<std::string> name = {});
  void clear_failures();

  // What is stored, as an outside program would see or change it.
  std::vector<RuleProperties> stored_rules() const;
  void set_stored_rules(std::vector<RuleProperties> rules);
  void set_profile_enabled(std::uint32_t profile, bool enabled);
  void set_products(std::vector<ProductElement> products);
  void set_connections(std::vector<NetworkConnection> connections);
  // Answer `changed_mode` to initialize, as a thread in a single-threaded apartment does.
  void set_other_apartment(bool other);

  // Calls made so far, one text each ("add_rule Quillmere (Private networks)", "remove_rule X",
  // "rule_item X", "enumerate_rules", "next_rules 32", "initialize", "uninitialize", ...).
  std::vector<std::string> calls() const;
  // Successful initializes not yet matched by an uninitialize.
  int open_apartments() const;

  // Records one batch call of an enumeration and gives its failure when one is set.
  std::optional<SystemFailure> next_failure();

 private:
  std::optional<SystemFailure> failure_for(Operation operation, const std::string& name) const;
  [[nodiscard]] SystemResult<> save_locked();

  struct Failure {
    Operation operation;
    SystemFailure failure;
    std::optional<std::string> name;
  };

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> store_;
  std::vector<RuleProperties> rules_;
  std::array<bool, 3> profiles_{true, true, true};  // domain, private, public
  std::vector<ProductElement> products_;
  std::vector<NetworkConnection> connections_;
  std::vector<Failure> failures_;
  bool other_apartment_ = false;
  int open_apartments_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace quillmere::platform::firewall
