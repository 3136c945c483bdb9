// The rule plan over plain rule lists, and carrying it out against the simulated firewall.

#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "quillmere/service/firewall.hpp"
#include "quillmere/service/windows_network_access.hpp"

namespace quillmere::service {
namespace {

namespace na = network_access;
namespace pf = platform::firewall;

const std::set<std::uint16_t> ports{5353, 9240};

FirewallRule private_rule() {
  return na::desired_rules(true, false, "C:\\Q\\quillmere-core.exe", ports)[0];
}
FirewallRule public_rule() {
  return na::desired_rules(false, true, "C:\\Q\\quillmere-core.exe", ports)[0];
}

FirewallRule foreign(std::string name) {
  FirewallRule r = public_rule();
  r.name = std::move(name);
  r.grouping = "Other vendor";
  return r;
}

TEST(DesiredRules, FollowTheSettingWithTheSortedPortList) {
  auto both = na::desired_rules(true, true, "C:\\p.exe", {9240, 5353, 9240, 7000});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].name, "Quillmere (Private networks)");
  EXPECT_EQ(both[0].profiles, 3u);
  EXPECT_EQ(both[0].remote_addresses, "*");
  EXPECT_EQ(both[1].name, "Quillmere (Public networks)");
  EXPECT_EQ(both[1].profiles, 4u);
  EXPECT_EQ(both[1].remote_addresses, "LocalSubnet");
  for (const auto& r : both) {
    EXPECT_EQ(r.local_ports, "5353,7000,9240");
    EXPECT_EQ(r.protocol, 17u);
    EXPECT_EQ(r.grouping, "Quillmere");
    EXPECT_TRUE(r.enabled);
  }
  EXPECT_TRUE(na::desired_rules(false, false, "C:\\p.exe", ports).empty());
  EXPECT_EQ(na::port_list({9240, 5353}), "5353,9240");
}

TEST(FirewallRuleMatch, TheNineConditions) {
  struct Case {
    const char* name;
    void (*edit)(FirewallRule&);
    bool matches;
  };
  const Case cases[] = {
      {"unchanged", [](FirewallRule&) {}, true},
      {"name differs in case", [](FirewallRule& f) { f.name = "quillmere (Public networks)"; },
       false},
      {"description edited", [](FirewallRule& f) { f.description += " "; }, false},
      {"group in other case", [](FirewallRule& f) { f.grouping = "QUILLMERE"; }, true},
      {"foreign group", [](FirewallRule& f) { f.grouping = "Quillmere2"; }, false},
      {"program path in other case",
       [](FirewallRule& f) { f.application_name = "c:\\q\\QUILLMERE-CORE.EXE"; }, true},
      {"other program", [](FirewallRule& f) { f.application_name = "C:\\Q\\other.exe"; }, false},
      {"TCP", [](FirewallRule& f) { f.protocol = 6; }, false},
      {"ports reordered with spaces and a trailing comma",
       [](FirewallRule& f) { f.local_ports = " 9240 ,5353,"; }, true},
      {"ports with an empty piece", [](FirewallRule& f) { f.local_ports = "5353,,9240"; }, true},
      {"a port missing", [](FirewallRule& f) { f.local_ports = "9240"; }, false},
      {"an extra port", [](FirewallRule& f) { f.local_ports = "5353,9240,80"; }, false},
      {"remote addresses in other case with spaces",
       [](FirewallRule& f) { f.remote_addresses = " localsubnet\t"; }, true},
      {"remote addresses any", [](FirewallRule& f) { f.remote_addresses = "*"; }, false},
      {"other profiles", [](FirewallRule& f) { f.profiles = 7; }, false},
      {"turned off, blocking or outbound", [](FirewallRule& f) { f.enabled = false; }, false},
  };
  for (const auto& c : cases) {
    FirewallRule found = public_rule();
    c.edit(found);
    EXPECT_EQ(found.matches(public_rule()), c.matches) << c.name;
  }
}

TEST(LowerCase, FullUnicodeLowerCasing) {
  EXPECT_EQ(firewall::lower_case("Quillmere (Public networks)"), "quillmere (public networks)");
  EXPECT_EQ(firewall::lower_case("ÖFFENTLICHE NETZE"), "öffentliche netze");
#ifndef _WIN32
  // Mappings beyond one code point to one, which a Windows without its ICU lacks: U+0130
  // lower-cases to i with a combining dot, and sigma at the end of a word to final sigma.
  EXPECT_EQ(firewall::lower_case("\u0130"), "i\u0307");
  EXPECT_EQ(firewall::lower_case("ΟΔΟΣ"), "\u03bf\u03b4\u03bf\u03c2");
#endif
  EXPECT_EQ(firewall::lower_case("ẞ"), "ß");
}

std::vector<std::string> describe(const firewall::Plan& plan) {
  std::vector<std::string> out;
  for (const auto& a : plan.actions) {
    if (const auto* r = std::get_if<firewall::Remove>(&a)) {
      out.push_back("remove " + r->name);
    } else {
      out.push_back("add " + std::get<firewall::Add>(a).rule.name);
    }
  }
  for (const auto& c : plan.conflicts) out.push_back("conflict " + c);
  return out;
}

std::string conflict(const std::string& name) {
  return "conflict A firewall rule outside the Quillmere group is also named \"" + name +
         "\", so Quillmere cannot change its own rule";
}

TEST(PlanChanges, Table) {
  FirewallRule edited = public_rule();
  edited.description = "changed";
  FirewallRule own_private_extra = private_rule();
  own_private_extra.grouping = "quillmere";
  FirewallRule accented_own = public_rule();
  accented_own.name = "Quillmère (Öffentliche Netze)";
  accented_own.description = "old";
  FirewallRule accented_wanted = public_rule();
  accented_wanted.name = "Quillmère (Öffentliche Netze)";
  struct Case {
    const char* name;
    std::vector<FirewallRule> desired;
    std::vector<FirewallRule> all;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"both in place",
       {private_rule(), public_rule()},
       {public_rule(), foreign("x"), private_rule()},
       {}},
      {"only public wanted",
       {public_rule()},
       {private_rule(), public_rule()},
       {"remove Quillmere (Private networks)"}},
      {"none present", {private_rule()}, {foreign("Other")}, {"add Quillmere (Private networks)"}},
      {"description edited",
       {public_rule()},
       {edited},
       {"remove Quillmere (Public networks)", "add Quillmere (Public networks)"}},
      {"removals before additions",
       {private_rule(), public_rule()},
       {edited},
       {"remove Quillmere (Public networks)", "add Quillmere (Private networks)",
        "add Quillmere (Public networks)"}},
      {"a foreign rule of the name in other case blocks an own rule that differs",
       {private_rule(), public_rule()},
       {foreign("QUILLMERE (PUBLIC NETWORKS)"), edited},
       {"add Quillmere (Private networks)", conflict("Quillmere (Public networks)")}},
      {"a foreign rule of the name with no own rule yet",
       {public_rule()},
       {foreign("Quillmere (Public networks)")},
       {"add Quillmere (Public networks)"}},
      {"a foreign rule of the name and an own rule that matches",
       {public_rule()},
       {foreign("Quillmere (Public networks)"), public_rule()},
       {}},
      {"non-ASCII names conflict through full lower-casing",
       {accented_wanted},
       {foreign("QUILLMÈRE (ÖFFENTLICHE NETZE)"), accented_own},
       {conflict("Quillmère (Öffentliche Netze)")}},
      {"non-ASCII names that differ are no conflict",
       {accented_wanted},
       {foreign("QUILLMERE (OFFENTLICHE NETZE)"), accented_own},
       {"remove Quillmère (Öffentliche Netze)", "add Quillmère (Öffentliche Netze)"}},
      {"two own rules of one name",
       {private_rule()},
       {private_rule(), own_private_extra},
       {"remove Quillmere (Private networks)", "add Quillmere (Private networks)"}},
      {"own names removed in byte order",
       {},
       {public_rule(), private_rule(), foreign("Quillmere (Z)")},
       {"remove Quillmere (Private networks)", "remove Quillmere (Public networks)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(firewall::plan_changes(c.desired, c.all)), c.expected) << c.name;
  }
}

pf::RuleProperties stored(const FirewallRule& r) {
  auto n = windows_access::new_rule(r);
  return {n.direction,   n.action,           n.enabled,          n.name,
          n.description, n.grouping,         n.application_name, n.protocol,
          n.local_ports, n.remote_addresses, n.profiles};
}

class ApplyRules : public ::testing::Test {
 protected:
  std::shared_ptr<pf::SimulatedFirewallSystem> system_ =
      std::make_shared<pf::SimulatedFirewallSystem>();
  std::shared_ptr<WindowsNetworkAccess> access_ = std::make_shared<WindowsNetworkAccess>(
      "C:\\Q\\quillmere-core.exe", system_,
      [] { return AccessResult<std::vector<network::InterfaceAdapter>>{}; });
  base::log::TestSink logs_;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : system_->stored_rules()) out.push_back(r.name.value_or("?"));
    return out;
  }
  std::size_t logged(std::string_view message) const {
    return logs_.find(base::log::Level::Info, na::target, message).size();
  }
};

TEST_F(ApplyRules, UnchangedRulesChangeNothingAndLogNothing) {
  system_->set_stored_rules({stored(private_rule()), stored(public_rule())});
  EXPECT_TRUE(firewall::apply_rules(*access_, {private_rule(), public_rule()}));
  EXPECT_TRUE(logs_.events().empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"Quillmere (Private networks)",
                                               "Quillmere (Public networks)"}));
}

TEST_F(ApplyRules, AnEditedRuleIsReplacedWithTwoLogLines) {
  FirewallRule edited = public_rule();
  edited.description = "edited";
  system_->set_stored_rules({stored(edited)});
  EXPECT_TRUE(firewall::apply_rules(*access_, {public_rule()}));
  EXPECT_EQ(logged("removed a Windows Firewall rule"), 1u);
  auto added = logs_.find(base::log::Level::Info, na::target, "added a Windows Firewall rule");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].field("rule"), "Quillmere (Public networks)");
  EXPECT_EQ(added[0].field("ports"), "5353,9240");
  ASSERT_EQ(system_->stored_rules().size(), 1u);
  EXPECT_EQ(windows_access::rule_of(system_->stored_rules()[0]), public_rule());
}

TEST_F(ApplyRules, AFailedRemovalBlocksTheReAddAndOtherActionsGoOn) {
  FirewallRule edited = private_rule();
  edited.local_ports = "9240";
  system_->set_stored_rules({stored(edited)});
  system_->fail(pf::Operation::remove_rule, {0x80070005, "Access is denied.\r\n"},
                "Quillmere (Private networks)");
  auto applied = firewall::apply_rules(*access_, {private_rule(), public_rule()});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "Could not remove the rule Quillmere (Private networks): Access is denied.");
  EXPECT_EQ(names(), (std::vector<std::string>{"Quillmere (Private networks)",
                                               "Quillmere (Public networks)"}));
  EXPECT_EQ(windows_access::rule_of(system_->stored_rules()[0]), edited);
}

TEST_F(ApplyRules, FailuresAreJoinedConflictsFirst) {
  FirewallRule edited = public_rule();
  edited.profiles = 7;
  system_->set_stored_rules({stored(foreign("quillmere (public networks)")), stored(edited)});
  system_->fail(pf::Operation::add_rule, {0x80004005, " Unspecified error "});
  auto applied = firewall::apply_rules(*access_, {private_rule(), public_rule()});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "A firewall rule outside the Quillmere group is also named \"Quillmere (Public "
            "networks)\", so Quillmere cannot change its own rule; Could not add the rule "
            "Quillmere (Private networks): Unspecified error");
}

TEST_F(ApplyRules, ReadingTheRulesFailsWithItsText) {
  system_->fail(pf::Operation::enumerate_rules, {0x80070422, "The service cannot be started."});
  EXPECT_EQ(firewall::apply_rules(*access_, {public_rule()}).error(),
            "The service cannot be started.");
}

TEST_F(ApplyRules, RemovingTheGroupCountsNamesAndReportsConflicts) {
  FirewallRule second = private_rule();
  second.grouping = "QUILLMERE";
  system_->set_stored_rules({stored(private_rule()), stored(second), stored(public_rule()),
                             stored(foreign("Other rule"))});
  EXPECT_EQ(firewall::remove_group_rules(*access_), 2u);
  EXPECT_EQ(names(), std::vector<std::string>{"Other rule"});
  EXPECT_EQ(firewall::remove_group_rules(*access_), 0u);
  EXPECT_TRUE(logs_.events().empty());

  system_->set_stored_rules({stored(foreign("QUILLMERE (PUBLIC NETWORKS)")), stored(public_rule()),
                             stored(private_rule())});
  system_->fail(pf::Operation::remove_rule, {1, "Access is denied."},
                "Quillmere (Private networks)");
  EXPECT_EQ(firewall::remove_group_rules(*access_).error(),
            "A firewall rule outside the Quillmere group is also named \"Quillmere (Public "
            "networks)\", so Quillmere cannot change its own rule; Could not remove the rule "
            "Quillmere (Private networks): Access is denied.");
  EXPECT_EQ(firewall::removal_line(std::size_t{3}), "Removed 3 Quillmere firewall rule(s).\n");
  EXPECT_EQ(firewall::removal_line(std::unexpected(std::string("x"))),
            "Could not remove the Quillmere firewall rules: x\n");
}

}  // namespace
}  // namespace quillmere::service
