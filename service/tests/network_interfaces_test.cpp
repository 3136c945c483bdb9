// The adapters the status shows, and the console backend.

#include <gtest/gtest.h>

#include "quillmere/service/network.hpp"

namespace quillmere::service::network {
namespace {

using platform::network::InterfaceEntry;

base::SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::SocketAddr::v4({a, b, c, d}, 0);
}

TEST(AdapterAddresses, OperationalIpv4WithoutLoopbackOrLinkLocal) {
  const auto v6 = *base::SocketAddr::parse("[fe80::1]:0");
  const std::vector<InterfaceEntry> entries{
      {"Ethernet", "eth-guid", v4(127, 0, 0, 1), true},
      {"Ethernet", "eth-guid", v4(169, 254, 3, 4), true},
      {"Ethernet", "eth-guid", v4(192, 168, 1, 20), true},
      {"Ethernet", "eth-guid", v6, true},
      {"Loopback", "lo-guid", v4(127, 0, 0, 1), true},
      {"Link-local only", "ll-guid", v4(169, 254, 9, 9), true},
      {"Down", "down-guid", v4(10, 0, 0, 1), false},
      {"Wi-Fi", "wifi-guid", v4(10, 1, 0, 5), true},
      {"Ethernet 2", "eth-guid", v4(192, 168, 2, 20), true},
      {"Ethernet", "eth-guid", v4(192, 168, 1, 20), true},
      {"Edge", "edge-guid", v4(169, 253, 0, 1), true},
      {"Edge", "edge-guid", v4(126, 255, 0, 1), true},
  };
  EXPECT_EQ(adapters_of(entries),
            (std::vector<InterfaceAdapter>{
                {"Ethernet", "eth-guid", {v4(192, 168, 1, 20), v4(192, 168, 2, 20)}},
                {"Wi-Fi", "wifi-guid", {v4(10, 1, 0, 5)}},
                {"Edge", "edge-guid", {v4(169, 253, 0, 1), v4(126, 255, 0, 1)}},
            }));
}

TEST(UnmanagedNetworkAccess, ThePlaceholderHasNoNetworksAndNoWatcher) {
  UnmanagedNetworkAccess placeholder(false);
  EXPECT_EQ(placeholder.networks(), AccessResult<std::vector<AdapterNetwork>>{});
  EXPECT_EQ(placeholder.firewall(), nullptr);
  EXPECT_EQ(placeholder.watch_network_changes(), nullptr);
  // Its networks are the adapters, without names or categories.
  UnmanagedNetworkAccess console(true);
  auto networks = console.networks();
  ASSERT_TRUE(networks) << networks.error();
  for (const auto& n : *networks) {
    EXPECT_EQ(n.name, std::nullopt);
    EXPECT_EQ(n.category, NetworkCategory::unknown);
    for (const auto& a : n.addresses) EXPECT_TRUE(a.is_v4());
  }
}

}  // namespace
}  // namespace quillmere::service::network
