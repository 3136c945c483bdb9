#pragma once
// The firewall rule plan: which rules are the service's own (the group "Quillmere"), which to
// remove and which to add so that the firewall holds exactly the desired rules, carrying the plan
// out through a Firewall, and removing every own rule (the removal mode).

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/service/network_access.hpp"

namespace quillmere::service::firewall {

// Whether a rule of this group belongs to the service ("quillmere" without regard to ASCII case).
bool is_own_group(std::string_view grouping);

struct Remove {
  std::string name;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct Add {
  FirewallRule rule;
  friend bool operator==(const Add&, const Add&) = default;
};
using Action = std::variant<Remove, Add>;

struct Plan {
  std::vector<Action> actions;  // every removal before every addition
  std::vector<std::string> conflicts;
};

// The name lower-cased with full Unicode lower-casing (not only ASCII).
std::string lower_case(std::string_view text);

Plan plan_changes(const std::vector<FirewallRule>& desired, const std::vector<FirewallRule>& all);

// Makes the firewall hold exactly the desired own rules; the failures joined with "; ".
[[nodiscard]] AccessResult<> apply_rules(Firewall& firewall,
                                         const std::vector<FirewallRule>& desired);

// Removes every own rule; the number of rule names removed.
[[nodiscard]] AccessResult<std::size_t> remove_group_rules(Firewall& firewall);

// The removal mode's work over this system's firewall.
[[nodiscard]] AccessResult<std::size_t> remove_rules();

// What the removal mode prints for its result: "Removed {} Quillmere firewall rule(s).\n" or
// "Could not remove the Quillmere firewall rules: {}\n".
std::string removal_line(const AccessResult<std::size_t>& result);

// The --windows-remove-firewall-rules mode: removes the rules, prints the line (the count on
// standard output, a failure on standard error) and gives the exit code (0, or 1 on failure).
int run_removal_mode();

}  // namespace quillmere::service::firewall
