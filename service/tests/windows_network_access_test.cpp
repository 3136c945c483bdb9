// The Windows Firewall and Network List Manager access over the simulated system layer, and the
// decoding of what the system answers.

#include "quillmere/service/windows_network_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::service {
namespace {

namespace pf = platform::firewall;
namespace wa = windows_access;
namespace vt = pf::variant_type;

pf::RuleProperties named(std::string name, std::optional<std::string> grouping = std::nullopt) {
  pf::RuleProperties p;
  p.name = std::move(name);
  p.grouping = std::move(grouping);
  return p;
}

FirewallRule own_rule(std::string name) {
  FirewallRule r;
  r.name = std::move(name);
  r.grouping = "Quillmere";
  r.enabled = true;
  return r;
}

TEST(FirewallCategories, VariantDecoding) {
  const auto array = [](std::uint16_t type, std::vector<pf::VariantElement> e,
                        std::int32_t lower = 0) {
    return pf::SafeArray{1, type, lower, lower + static_cast<std::int32_t>(e.size()) - 1,
                         std::move(e)};
  };
  const auto fails = [](const char* text) { return std::unexpected(std::string(text)); };
  // One call a case rather than an array of cases: GCC 12 takes the clean-up of a half-built
  // array of these records for a read of an optional not yet built (maybe-uninitialized).
  const auto check = [](const char* name, const pf::CategoryVariant& variant,
                        const AccessResult<std::vector<std::int32_t>>& expected) {
    EXPECT_EQ(wa::categories_of(variant), expected) << name;
  };
  check("empty", {vt::empty, std::nullopt}, std::vector<std::int32_t>{});
  check("I4 array", {vt::array | vt::i4, array(vt::i4, {{vt::i4, 0}, {vt::i4, 2}})},
        std::vector<std::int32_t>{0, 2});
  check("I4 array with lower bound 1", {vt::array | vt::i4, array(vt::i4, {{vt::i4, 2}}, 1)},
        std::vector<std::int32_t>{2});
  check("VARIANT array", {vt::array | vt::variant, array(vt::variant, {{vt::i4, 3}, {vt::i4, 2}})},
        std::vector<std::int32_t>{3, 2});
  check("VARIANT holding no I4", {vt::array | vt::variant, array(vt::variant, {{8, 0}})},
        fails("Invalid Windows Firewall category value"));
  check("other type", {vt::i4, std::nullopt}, fails("Unexpected firewall category VARIANT type 3"));
  check("array missing", {vt::array | vt::i4, std::nullopt},
        fails("Invalid Windows Firewall category array"));
  check("two dimensions", {vt::array | vt::i4, pf::SafeArray{2, vt::i4, 0, 0, {{vt::i4, 2}}}},
        fails("Invalid Windows Firewall category array"));
  check("element type other than announced",
        {vt::array | vt::i4, array(vt::variant, {{vt::i4, 2}})},
        fails("Invalid Windows Firewall category array"));
}

TEST(AdapterGuid, HexadecimalDigitsOnly) {
  const pf::Guid guid{0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  EXPECT_EQ(wa::adapter_guid("{4D36E972-E325-11CE-BFC1-08002BE10318}"), guid);
  EXPECT_EQ(wa::adapter_guid("4d36e972-e325-11ce-bfc1-08002be10318"), guid);
  EXPECT_EQ(wa::adapter_guid("4d36e972e32511cebfc108002be10318"), guid);
  EXPECT_EQ(wa::adapter_guid("{4D36E972-E325-11CE-BFC1-08002BE1031}"), std::nullopt);  // 31 digits
  EXPECT_EQ(wa::adapter_guid("eth0"), std::nullopt);
}

TEST(RuleRead, UnreadablePropertiesFallBack) {
  pf::RuleProperties p{1, 1, true, "n", "d", "Quillmere", "C:\\a.exe", 17, "5353", "*", 3};
  EXPECT_TRUE(wa::rule_of(p).enabled);
  for (auto edit : {+[](pf::RuleProperties& r) { r.direction.reset(); },
                    +[](pf::RuleProperties& r) { r.direction = 2; },
                    +[](pf::RuleProperties& r) { r.action = 0; },
                    +[](pf::RuleProperties& r) { r.action.reset(); },
                    +[](pf::RuleProperties& r) { r.enabled = false; },
                    +[](pf::RuleProperties& r) { r.enabled.reset(); }}) {
    auto q = p;
    edit(q);
    EXPECT_FALSE(wa::rule_of(q).enabled);
  }
  const auto blank = wa::rule_of({});
  EXPECT_EQ(blank, (FirewallRule{"", "", "", "", "", "", 0xFFFFFFFF, 0, false}));
  EXPECT_EQ(wa::network_category(0), NetworkCategory::public_network);
  EXPECT_EQ(wa::network_category(1), NetworkCategory::private_network);
  EXPECT_EQ(wa::network_category(2), NetworkCategory::domain_authenticated);
  EXPECT_EQ(wa::network_category(3), NetworkCategory::unknown);
  EXPECT_EQ(wa::network_category(std::nullopt), NetworkCategory::unknown);
}

class WindowsAccess : public ::testing::Test {
 protected:
  std::shared_ptr<pf::SimulatedFirewallSystem> system_ =
      std::make_shared<pf::SimulatedFirewallSystem>();
  std::vector<network::InterfaceAdapter> adapters_;
  std::shared_ptr<WindowsNetworkAccess> access_ = std::make_shared<WindowsNetworkAccess>(
      "C:\\Q\\quillmere-core.exe", system_,
      [this] { return AccessResult<std::vector<network::InterfaceAdapter>>(adapters_); });
  base::log::TestSink logs_;

  std::size_t calls(std::string_view call) const {
    return static_cast<std::size_t>(std::ranges::count(system_->calls(), call));
  }
};

TEST_F(WindowsAccess, RulesAreReadInBatchesOf32) {
  for (std::size_t count : {0u, 31u, 32u, 70u}) {
    std::vector<pf::RuleProperties> rules(count, named("r"));
    system_->set_stored_rules(rules);
    const auto before = calls("next_rules");
    auto read = access_->rules();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), count);
    EXPECT_EQ(calls("next_rules") - before, count / 32 + 1) << count;
  }
  system_->fail(pf::Operation::next_rules, {1, "RPC server unavailable"});
  EXPECT_EQ(access_->rules().error(), "RPC server unavailable");
  EXPECT_EQ(system_->open_apartments(), 0);
}

TEST_F(WindowsAccess, RulesNamedSkipsMissingNamesAndFailsOnOtherFailures) {
  system_->set_stored_rules({named("B", "Quillmere")});
  auto found = access_->rules_named({"A", "B"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "B");
  system_->fail(pf::Operation::rule_item, {0x80070005, "Access is denied."}, "A");
  EXPECT_EQ(access_->rules_named({"A", "B"}).error(), "Access is denied.");
}

TEST_F(WindowsAccess, ComInAnotherApartmentWorksWithoutUninitialising) {
  system_->set_other_apartment(true);
  EXPECT_TRUE(access_->add_rule(own_rule("A")));
  EXPECT_TRUE(access_->remove_rule("A"));
  EXPECT_TRUE(access_->state());
  EXPECT_EQ(calls("uninitialize"), 0u);
  system_->set_other_apartment(false);
  system_->fail(pf::Operation::initialize, {0x8007000E, "Not enough memory resources. "});
  EXPECT_EQ(access_->rules().error(), "COM: Not enough memory resources.");
}

TEST_F(WindowsAccess, AddSetsDirectionActionAndInterfaces) {
  const FirewallRule rule = network_access::desired_rules(true, false, "C:\\a.exe", {5353})[0];
  ASSERT_TRUE(access_->add_rule(rule));
  ASSERT_EQ(system_->stored_rules().size(), 1u);
  EXPECT_EQ(wa::rule_of(system_->stored_rules()[0]), rule);
  EXPECT_EQ(wa::new_rule(rule).interface_types, "All");
  system_->fail(pf::Operation::add_rule, {1, "Access is denied."});
  EXPECT_EQ(access_->add_rule(rule).error(), "Access is denied.");
  EXPECT_EQ(system_->stored_rules().size(), 1u);
}

TEST_F(WindowsAccess, StateWithProducts) {
  system_->set_profile_enabled(4, false);
  const auto product = [](const char* name, pf::CategoryVariant categories) {
    return pf::ProductElement{true, name, categories};
  };
  const pf::CategoryVariant firewall_owner{
      vt::array | vt::i4, pf::SafeArray{1, vt::i4, 0, 1, {{vt::i4, 1}, {vt::i4, 2}}}};
  system_->set_products({product("Empty AV", {}), product("Other Firewall", firewall_owner),
                         product("Second", firewall_owner)});
  auto state = access_->state();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (FirewallState{"Other Firewall", true, true, false}));

  // A products array with two dimensions: no product, no failure of the state.
  system_->set_products(
      {product("Bad", {vt::array | vt::i4, pf::SafeArray{2, vt::i4, 0, 0, {{vt::i4, 2}}}})});
  state = access_->state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->product, std::nullopt);
  auto logged = logs_.find(base::log::Level::Debug, wa::firewall_target,
                           "could not read registered Windows Firewall products");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), "Invalid Windows Firewall category array");

  system_->fail(pf::Operation::firewall_enabled, {1, "The service has not been started."}, "2");
  EXPECT_EQ(access_->state().error(), "The service has not been started.");
  EXPECT_EQ(system_->open_apartments(), 0);
}

TEST_F(WindowsAccess, NetworksKeyedByAdapterGuid) {
  const pf::Guid a{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  const pf::Guid b{0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
  const auto ip = [](std::uint8_t last) { return base::SocketAddr::v4({192, 168, 1, last}, 0); };
  adapters_ = {{"Ethernet", "{11111111-2222-3333-4444-555555555555}", {ip(2)}},
               {"Wi-Fi", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", {ip(3)}},
               {"VPN", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEE}", {ip(4)}}};
  system_->set_connections({{a, true, "Old", 0},
                            {a, true, "Home", 1},
                            {b, true, std::nullopt, 7},
                            {std::nullopt, true, "no adapter", 1}});
  auto networks = access_->networks();
  ASSERT_TRUE(networks);
  EXPECT_EQ(*networks, (std::vector<AdapterNetwork>{
                           {"Ethernet", {ip(2)}, "Home", NetworkCategory::private_network},
                           {"Wi-Fi", {ip(3)}, std::nullopt, NetworkCategory::unknown},
                           {"VPN", {ip(4)}, std::nullopt, NetworkCategory::unknown}}));

  system_->fail(pf::Operation::network_connections, {1, "Class not registered"});
  networks = access_->networks();
  ASSERT_TRUE(networks);
  EXPECT_EQ((*networks)[0].name, std::nullopt);
  EXPECT_TRUE(logs_.contains(base::log::Level::Debug, wa::target,
                             "could not read the Network List Manager"));
}

TEST(SimulatedFirewallStore, RulesOutliveTheProcessThatAddedThem) {
  base::testing::TempFolder folder;
  const auto path = folder.path() / "simulated-firewall.json";
  {
    auto system = pf::SimulatedFirewallSystem::open(path);
    ASSERT_TRUE(system) << system.error().text();
    WindowsNetworkAccess access("C:\\a.exe", *system);
    ASSERT_TRUE(access.add_rule(own_rule("Quillmère")));
  }
  auto again = pf::SimulatedFirewallSystem::open(path);
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)->stored_rules().size(), 1u);
  EXPECT_EQ((*again)->stored_rules()[0].name, "Quillmère");
  EXPECT_EQ((*again)->stored_rules()[0].direction, 1);

  std::ofstream(path) << R"({"rules": 3})";
  auto broken = pf::SimulatedFirewallSystem::open(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            (pf::StoreError{pf::StoreError::Kind::NotAStore,
                            path.string() + " is not a firewall rule store: invalid type: integer "
                                            "`3`, expected a sequence at line 1 column 11"}));
  auto folder_store = pf::SimulatedFirewallSystem::open(folder.path());
  ASSERT_FALSE(folder_store);
  EXPECT_EQ(folder_store.error().kind, pf::StoreError::Kind::Unreadable);
}

}  // namespace
}  // namespace quillmere::service
