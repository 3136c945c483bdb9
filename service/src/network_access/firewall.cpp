#include "quillmere/service/firewall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "network_access/lower_case.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/utf8.hpp"

namespace quillmere::service {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The pieces of a comma list, trimmed, without empty ones.
std::set<std::string_view> port_pieces(std::string_view list) {
  std::set<std::string_view> out;
  while (true) {
    const auto comma = list.find(',');
    auto piece = base::utf8::trim_white_space(list.substr(0, comma));
    if (!piece.empty()) out.insert(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

bool FirewallRule::matches(const FirewallRule& desired) const {
  return name == desired.name && description == desired.description &&
         firewall::is_own_group(grouping) &&
         equal_ascii_case(application_name, desired.application_name) &&
         protocol == desired.protocol &&
         port_pieces(local_ports) == port_pieces(desired.local_ports) &&
         equal_ascii_case(base::utf8::trim_white_space(remote_addresses),
                          base::utf8::trim_white_space(desired.remote_addresses)) &&
         profiles == desired.profiles && enabled == desired.enabled;
}

namespace firewall {

std::string lower_case(std::string_view text) {
  // Plain ASCII, as most names are, lower-cases byte by byte to the same result.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  return unicode_lower_case(text);
}

bool is_own_group(std::string_view grouping) { return equal_ascii_case(grouping, "quillmere"); }

Plan plan_changes(const std::vector<FirewallRule>& desired, const std::vector<FirewallRule>& all) {
  Plan plan;
  // Own names in ascending byte order, with the own rules of each.
  std::map<std::string_view, std::vector<const FirewallRule*>> own;
  for (const auto& rule : all) {
    if (is_own_group(rule.grouping)) own[rule.name].push_back(&rule);
  }
  // The foreign names, lower-cased, are needed only once an own rule is not kept as it is.
  std::optional<std::unordered_set<std::string>> foreign_names;
  const auto foreign_name = [&](std::string_view name) {
    if (!foreign_names) {
      foreign_names.emplace();
      for (const auto& rule : all) {
        if (!is_own_group(rule.grouping)) foreign_names->insert(lower_case(rule.name));
      }
    }
    return foreign_names->contains(lower_case(name));
  };
  std::set<std::string_view> kept;
  for (const auto& [name, rules] : own) {
    auto wanted = std::ranges::find(desired, name, &FirewallRule::name);
    if (wanted != desired.end() && rules.size() == 1 && rules.front()->matches(*wanted)) {
      kept.insert(name);
      continue;
    }
    // The firewall removes rules by name, whatever their group: removing ours would take another
    // program's rule of that name along, so ours is left as it is.
    if (foreign_name(name)) {
      plan.conflicts.push_back(fmt::format(
          "A firewall rule outside the {} group is also named \"{}\", so Quillmere cannot change "
          "its own rule",
          network_access::own_group, name));
      kept.insert(name);
      continue;
    }
    plan.actions.emplace_back(Remove{std::string(name)});
  }
  for (const auto& rule : desired) {
    if (!kept.contains(rule.name)) plan.actions.emplace_back(Add{rule});
  }
  return plan;
}

namespace {

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

}  // namespace

AccessResult<> apply_rules(Firewall& firewall, const std::vector<FirewallRule>& desired) {
  auto all = firewall.rules();
  if (!all) return std::unexpected(std::move(all.error()));
  auto plan = plan_changes(desired, *all);
  std::vector<std::string> failures = std::move(plan.conflicts);
  std::set<std::string> removal_failed;
  for (const auto& action : plan.actions) {
    if (const auto* remove = std::get_if<Remove>(&action)) {
      if (auto removed = firewall.remove_rule(remove->name); removed) {
        base::log::info(network_access::target, "removed a Windows Firewall rule",
                        {base::log::field("rule", remove->name)});
      } else {
        failures.push_back(
            fmt::format("Could not remove the rule {}: {}", remove->name, removed.error()));
        removal_failed.insert(remove->name);
      }
      continue;
    }
    const auto& rule = std::get<Add>(action).rule;
    // The old rule of that name is still there: adding would leave two.
    if (removal_failed.contains(rule.name)) continue;
    if (auto added = firewall.add_rule(rule); added) {
      base::log::info(
          network_access::target, "added a Windows Firewall rule",
          {base::log::field("rule", rule.name), base::log::field("ports", rule.local_ports)});
    } else {
      failures.push_back(fmt::format("Could not add the rule {}: {}", rule.name, added.error()));
    }
  }
  if (failures.empty()) return {};
  return std::unexpected(join(failures));
}

AccessResult<std::size_t> remove_group_rules(Firewall& firewall) {
  auto all = firewall.rules();
  if (!all) return std::unexpected(std::move(all.error()));
  auto plan = plan_changes({}, *all);
  std::vector<std::string> failures = std::move(plan.conflicts);
  std::size_t removed = 0;
  for (const auto& action : plan.actions) {
    const auto& name = std::get<Remove>(action).name;
    if (auto done = firewall.remove_rule(name); done) {
      ++removed;
    } else {
      failures.push_back(fmt::format("Could not remove the rule {}: {}", name, done.error()));
    }
  }
  if (failures.empty()) return removed;
  return std::unexpected(join(failures));
}

std::string removal_line(const AccessResult<std::size_t>& result) {
  if (result) return fmt::format("Removed {} Quillmere firewall rule(s).\n", *result);
  return fmt::format("Could not remove the Quillmere firewall rules: {}\n", result.error());
}

int run_removal_mode() {
  const auto removed = remove_rules();
  const std::string line = removal_line(removed);
  std::FILE* out = removed ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return removed ? 0 : 1;
}

}  // namespace firewall
}  // namespace quillmere::service
