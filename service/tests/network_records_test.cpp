// Adapter records: network names from a name table, names and categories from the Network List
// Manager's table by adapter GUID.

#include "quillmere/service/network_records.hpp"

#include <gtest/gtest.h>

namespace quillmere::service::network {
namespace {

InterfaceAdapter adapter(std::string name, std::string id,
                         std::vector<base::SocketAddr> addresses = {}) {
  return InterfaceAdapter{std::move(name), std::move(id), std::move(addresses)};
}

TEST(NetworkNameTable, PrimaryNamesWinTrimmedAndExact) {
  const NetworkNameTable table{
      {{"Ethernet", " \u3000 "}, {"Ethernet", "\tOffice LAN\u00a0"}, {"Wi-Fi", "Home"}},
      {{"Ethernet", "Secondary"}, {"Wi-Fi 2", std::nullopt}, {"Wi-Fi 2", "  Cafe "}}};
  struct Case {
    const char* name;
    const char* adapter;
    std::optional<std::string> network;
  };
  const Case cases[] = {
      {"white-space name passed over, primary before secondary", "Ethernet", "Office LAN"},
      {"secondary, absent name passed over", "Wi-Fi 2", "Cafe"},
      {"letter case differs", "ethernet", std::nullopt},
      {"unknown adapter", "Bluetooth", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network_name(table, c.adapter), c.network);
  }
  const auto records = records_from_name_table(
      {adapter("Wi-Fi", "{x}", {base::SocketAddr::v4({10, 0, 0, 2}, 0)}), adapter("LAN", "{y}")},
      table);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(
      records[0],
      (AdapterNetwork{
          "Wi-Fi", {base::SocketAddr::v4({10, 0, 0, 2}, 0)}, "Home", NetworkCategory::unknown}));
  EXPECT_EQ(records[1], (AdapterNetwork{"LAN", {}, std::nullopt, NetworkCategory::unknown}));
}

TEST(NetworkListTable, AdaptersAreFoundByTheirGuid) {
  platform::firewall::Guid guid{
      0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
  platform::firewall::Guid nameless = guid;
  nameless.data1 = 1;
  const NetworkListTable table{{guid, {"Office", NetworkCategory::private_network}},
                               {nameless, {std::nullopt, NetworkCategory::domain_authenticated}}};
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string> network;
    NetworkCategory category;
  };
  const Case cases[] = {
      {"registry form, lower case", "{4d36e972-e325-11ce-bfc1-08002be10318}", "Office",
       NetworkCategory::private_network},
      {"registry form, upper case", "{4D36E972-E325-11CE-BFC1-08002BE10318}", "Office",
       NetworkCategory::private_network},
      {"bare digits", "4d36e972e32511cebfc108002be10318", "Office",
       NetworkCategory::private_network},
      {"31 digits", "{4d36e972-e325-11ce-bfc1-08002be1031}", std::nullopt,
       NetworkCategory::unknown},
      {"33 digits", "{4d36e972-e325-11ce-bfc1-08002be103181}", std::nullopt,
       NetworkCategory::unknown},
      {"not in the table", "{00000000-e325-11ce-bfc1-08002be10318}", std::nullopt,
       NetworkCategory::unknown},
      {"no network name", "{00000001-e325-11ce-bfc1-08002be10318}", std::nullopt,
       NetworkCategory::domain_authenticated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = records_from_adapter_table({adapter("Ethernet", c.id)}, table);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (AdapterNetwork{"Ethernet", {}, c.network, c.category}));
  }
  auto none = records_from_adapter_table(
      {adapter("A", "{4d36e972-e325-11ce-bfc1-08002be10318}"), adapter("B", "")}, {});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].adapter, "A");
  EXPECT_EQ(none[0].category, NetworkCategory::unknown);
  EXPECT_EQ(none[1].adapter, "B");
}

}  // namespace
}  // namespace quillmere::service::network
