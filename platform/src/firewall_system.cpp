#include "quillmere/platform/firewall_system.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/storage.hpp"

namespace quillmere::platform::firewall {
namespace {

// The store file: every rule, as an outside program left it.
struct StoredRules {
  std::vector<RuleProperties> rules;
};
constexpr auto describe(base::record::Tag<StoredRules>) {
  return base::record::fields<StoredRules>("StoredRules",
                                           base::record::required("rules", &StoredRules::rules))
      .object_only();
}

// Far more than any firewall holds; a larger file is not a store this program wrote.
constexpr std::uint64_t max_store_bytes = 64 * 1024 * 1024;

int profile_index(std::uint32_t profile) {
  switch (profile) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    default:
      return -1;
  }
}

class SimulatedCursor final : public RuleCursor {
 public:
  SimulatedCursor(SimulatedFirewallSystem& system, std::vector<RuleProperties> rules)
      : system_(system), rules_(std::move(rules)) {}

  SystemResult<std::vector<std::optional<RuleProperties>>> next(std::size_t count) override {
    if (auto failed = system_.next_failure()) return std::unexpected(*failed);
    std::vector<std::optional<RuleProperties>> batch;
    while (batch.size() < count && at_ < rules_.size()) batch.emplace_back(rules_[at_++]);
    return batch;
  }

 private:
  SimulatedFirewallSystem& system_;
  std::vector<RuleProperties> rules_;
  std::size_t at_ = 0;
};

}  // namespace

SimulatedFirewallSystem::SimulatedFirewallSystem() = default;

std::expected<std::shared_ptr<SimulatedFirewallSystem>, StoreError> SimulatedFirewallSystem::open(
    std::filesystem::path store) {
  auto system = std::make_shared<SimulatedFirewallSystem>();
  auto text = base::storage::read_stored_file(store, {.max_bytes = max_store_bytes});
  if (!text) return std::unexpected(StoreError{StoreError::Kind::Unreadable, text.error().text()});
  if (*text) {
    auto stored = base::json::read_text<StoredRules>(**text, base::json::Nesting::Stored);
    if (!stored) {
      return std::unexpected(StoreError{StoreError::Kind::NotAStore,
                                        fmt::format("{} is not a firewall rule store: {}",
                                                    store.string(), stored.error().text())});
    }
    system->rules_ = std::move(stored->rules);
  }
  system->store_ = std::move(store);
  return system;
}

std::string SimulatedFirewallSystem::store_text(const std::vector<RuleProperties>& rules) {
  return base::json::write_pretty_json(StoredRules{rules});
}

base::json::ReadResult<std::vector<RuleProperties>> SimulatedFirewallSystem::parse_store(
    std::string_view text) {
  auto stored = base::json::read_text<StoredRules>(text, base::json::Nesting::Stored);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->rules);
}

std::optional<SystemFailure> SimulatedFirewallSystem::failure_for(Operation operation,
                                                                  const std::string& name) const {
  for (const auto& f : failures_) {
    if (f.operation == operation && (!f.name || *f.name == name)) return f.failure;
  }
  return std::nullopt;
}

std::optional<SystemFailure> SimulatedFirewallSystem::next_failure() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("next_rules");
  return failure_for(Operation::next_rules, {});
}

SystemResult<> SimulatedFirewallSystem::save_locked() {
  if (!store_) return {};
  auto written = base::storage::write_atomically(*store_, store_text(rules_));
  if (!written) return std::unexpected(SystemFailure{generic_failure, written.error().text()});
  return {};
}

SystemResult<> SimulatedFirewallSystem::initialize() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("initialize");
  if (auto failed = failure_for(Operation::initialize, {})) return std::unexpected(*failed);
  if (other_apartment_) {
    return std::unexpected(
        SystemFailure{changed_mode, "Cannot change thread mode after it is set."});
  }
  ++open_apartments_;
  return {};
}

void SimulatedFirewallSystem::uninitialize() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("uninitialize");
  --open_apartments_;
}

SystemResult<bool> SimulatedFirewallSystem::firewall_enabled(std::uint32_t profile) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("firewall_enabled {}", profile));
  if (auto failed = failure_for(Operation::firewall_enabled, std::to_string(profile)))
    return std::unexpected(*failed);
  const int index = profile_index(profile);
  if (index < 0) return std::unexpected(SystemFailure{0x80070057, "The parameter is incorrect."});
  return profiles_[static_cast<std::size_t>(index)];
}

SystemResult<std::vector<ProductElement>> SimulatedFirewallSystem::products() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("products");
  if (auto failed = failure_for(Operation::products, {})) return std::unexpected(*failed);
  return products_;
}

SystemResult<std::unique_ptr<RuleCursor>> SimulatedFirewallSystem::enumerate_rules() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("enumerate_rules");
  if (auto failed = failure_for(Operation::enumerate_rules, {})) return std::unexpected(*failed);
  return std::make_unique<SimulatedCursor>(*this, rules_);
}

SystemResult<RuleProperties> SimulatedFirewallSystem::rule_item(const std::string& name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("rule_item " + name);
  if (auto failed = failure_for(Operation::rule_item, name)) return std::unexpected(*failed);
  auto found = std::ranges::find(rules_, std::optional(name), &RuleProperties::name);
  if (found == rules_.end()) {
    return std::unexpected(
        SystemFailure{file_not_found, "The system cannot find the file specified."});
  }
  return *found;
}

SystemResult<> SimulatedFirewallSystem::add_rule(const NewRule& rule) {
  std::lock_guard lock(mutex_);
  calls_.push_back("add_rule " + rule.name);
  if (auto failed = failure_for(Operation::add_rule, rule.name)) return std::unexpected(*failed);
  rules_.push_back(RuleProperties{
      .direction = rule.direction,
      .action = rule.action,
      .enabled = rule.enabled,
      .name = rule.name,
      .description = rule.description,
      .grouping = rule.grouping,
      .application_name = rule.application_name,
      .protocol = rule.protocol,
      .local_ports = rule.local_ports,
      .remote_addresses = rule.remote_addresses,
      .profiles = rule.profiles,
  });
  if (auto saved = save_locked(); !saved) {
    rules_.pop_back();
    return saved;
  }
  return {};
}

SystemResult<> SimulatedFirewallSystem::remove_rule(const std::string& name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove_rule " + name);
  if (auto failed = failure_for(Operation::remove_rule, name)) return std::unexpected(*failed);
  // Every rule of that name goes, as the Windows Firewall removes them; a name without a rule
  // is no failure.
  auto before = rules_;
  std::erase_if(rules_, [&](const RuleProperties& r) { return r.name == name; });
  if (auto saved = save_locked(); !saved) {
    rules_ = std::move(before);
    return saved;
  }
  return {};
}

SystemResult<std::vector<NetworkConnection>> SimulatedFirewallSystem::network_connections() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("network_connections");
  if (auto failed = failure_for(Operation::network_connections, {}))
    return std::unexpected(*failed);
  return connections_;
}

void SimulatedFirewallSystem::fail(Operation operation, SystemFailure failure,
                                   std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  failures_.push_back({operation, std::move(failure), std::move(name)});
}

void SimulatedFirewallSystem::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::vector<RuleProperties> SimulatedFirewallSystem::stored_rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

void SimulatedFirewallSystem::set_stored_rules(std::vector<RuleProperties> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
  (void)save_locked();
}

void SimulatedFirewallSystem::set_profile_enabled(std::uint32_t profile, bool enabled) {
  std::lock_guard lock(mutex_);
  if (const int index = profile_index(profile); index >= 0)
    profiles_[static_cast<std::size_t>(index)] = enabled;
}

void SimulatedFirewallSystem::set_products(std::vector<ProductElement> products) {
  std::lock_guard lock(mutex_);
  products_ = std::move(products);
}

void SimulatedFirewallSystem::set_connections(std::vector<NetworkConnection> connections) {
  std::lock_guard lock(mutex_);
  connections_ = std::move(connections);
}

void SimulatedFirewallSystem::set_other_apartment(bool other) {
  std::lock_guard lock(mutex_);
  other_apartment_ = other;
}

std::vector<std::string> SimulatedFirewallSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int SimulatedFirewallSystem::open_apartments() const {
  std::lock_guard lock(mutex_);
  return open_apartments_;
}

}  // namespace quillmere::platform::firewall
