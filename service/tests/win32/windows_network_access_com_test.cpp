// The service-mode network access over this system's own Windows Firewall and Network List
// Manager. Wine's firewall policy is a stub: what needs it skips there, saying so.
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>
#include <objbase.h>

#include <thread>

#include "quillmere/service/windows_network_access.hpp"

namespace quillmere::service {
namespace {

namespace pf = platform::firewall;

std::shared_ptr<WindowsNetworkAccess> system_access() {
  auto system = system_firewall();
  EXPECT_TRUE(system) << system.error();
  if (!system) return nullptr;
  return std::make_shared<WindowsNetworkAccess>("C:\\Q\\quillmere-core.exe", std::move(*system));
}

TEST(WindowsNetworkAccessCom, EachAdapterTakesTheNetworkListedForItsGuid) {
  auto access = system_access();
  ASSERT_TRUE(access);
  auto adapters = network::adapter_addresses();
  ASSERT_TRUE(adapters) << adapters.error();
  auto networks = access->networks();
  ASSERT_TRUE(networks) << networks.error();
  ASSERT_EQ(networks->size(), adapters->size());

  // What the Network List Manager lists, read on its own.
  auto system = pf::system_firewall({});
  ASSERT_TRUE(system);
  ASSERT_TRUE((*system)->initialize());
  auto connections = (*system)->network_connections();
  (*system)->uninitialize();
  ASSERT_TRUE(connections) << connections.error().message;

  for (std::size_t i = 0; i < adapters->size(); ++i) {
    const auto& adapter = (*adapters)[i];
    const auto& network = (*networks)[i];
    EXPECT_EQ(network.adapter, adapter.name);
    EXPECT_EQ(network.addresses, adapter.addresses);
    const auto guid = windows_access::adapter_guid(adapter.adapter_name);
    const pf::NetworkConnection* listed = nullptr;
    for (const auto& c : *connections) {
      if (guid && c.adapter_id == guid && c.has_network) listed = &c;
    }
    if (listed == nullptr) {
      EXPECT_EQ(network.category, NetworkCategory::unknown) << adapter.adapter_name;
    } else {
      EXPECT_EQ(network.name, listed->name) << adapter.adapter_name;
      EXPECT_EQ(network.category, windows_access::network_category(listed->category));
    }
  }
}

TEST(WindowsNetworkAccessCom, AThreadInASingleThreadedApartmentStaysInIt) {
  auto access = system_access();
  ASSERT_TRUE(access);
  std::thread([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    EXPECT_TRUE(access->networks());
    auto state = access->state();
    auto named = access->rules_named({"Quillmere (Private networks)"});
    // Whatever the firewall answers, it is no failure to bring COM up.
    if (!state) {
      EXPECT_FALSE(state.error().starts_with("COM: ")) << state.error();
    }
    if (!named) {
      EXPECT_FALSE(named.error().starts_with("COM: ")) << named.error();
    }
    // The thread is still in its own apartment: joining it again only counts up.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    ::CoUninitialize();
    ::CoUninitialize();
  }).join();
}

TEST(WindowsNetworkAccessCom, FirewallStateAndTheOwnRulesByName) {
  auto access = system_access();
  ASSERT_TRUE(access);
  auto state = access->state();
  if (!state && state.error() == "Not implemented")
    GTEST_SKIP() << "this system's Windows Firewall policy is not implemented (Wine)";
  ASSERT_TRUE(state) << state.error();
  auto named = access->rules_named({"Quillmere test rule that does not exist"});
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->empty());
  auto rules = access->rules();
  ASSERT_TRUE(rules) << rules.error();
}

}  // namespace
}  // namespace quillmere::service
