// The avahi back-end's own decisions: the text record on the wire, the interfaces a bind
// address publishes on.
#include <avahi-common/strlst.h>
#include <gtest/gtest.h>

#include "discovery/posix/avahi_support.hpp"
#include "quillmere/mesh/discovery.hpp"

using namespace quillmere;
using namespace quillmere::mesh;

namespace {

base::SocketAddr addr(std::string_view text) {
  auto a = base::SocketAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(base::SocketAddr{});
}

std::vector<TxtProperty> txt(std::string id, std::string name, std::string size, std::string alone,
                             std::string version = "21") {
  return {{"id", id}, {"name", name}, {"size", size}, {"alone", alone}, {"version", version}};
}

}  // namespace

TEST(AvahiSupport, TextRecordKeepsItsOrderOnTheWire) {
  auto properties = txt("node-a", "Desk", "1", "true");
  properties.push_back({"flag", std::nullopt});
  AvahiStringList* list = avahi::to_string_list(properties);
  std::uint8_t wire[256];
  std::size_t n = avahi_string_list_serialize(list, wire, sizeof wire);
  avahi_string_list_free(list);
  std::string bytes(reinterpret_cast<const char*>(wire), n);
  EXPECT_EQ(bytes, std::string("\x09id=node-a\x09name=Desk\x06size=1\x0a"
                               "alone=true\x0a"
                               "version=21\x04"
                               "flag"));

  AvahiStringList* parsed = nullptr;
  ASSERT_EQ(avahi_string_list_parse(wire, n, &parsed), 0);
  EXPECT_EQ(avahi::from_string_list(parsed), properties);
  avahi_string_list_free(parsed);
}

TEST(AvahiSupport, InterfacesOfBindAddresses) {
  using avahi::InterfaceAddress;
  const std::vector<InterfaceAddress> interfaces = {
      {"lo", 1, addr("127.0.0.1:0"), true, true, false},
      {"lo", 1, addr("[::1]:0"), true, true, false},
      {"eth0", 2, addr("10.0.0.1:0"), true, false, true},
      {"eth0", 2, addr("[fe80::1%2]:0"), true, false, true},
      {"tun0", 3, addr("10.8.0.1:0"), true, false, false},
      {"eth1", 4, addr("10.9.0.1:0"), false, false, true},
  };
  EXPECT_EQ(avahi::interface_of(addr("10.0.0.1:4000"), interfaces)->name, "eth0");
  EXPECT_EQ(avahi::interface_of(addr("127.0.0.1:4000"), interfaces)->name, "lo");
  EXPECT_EQ(avahi::interface_of(addr("127.0.0.2:4000"), interfaces)->ip, addr("127.0.0.2:0"));
  EXPECT_EQ(avahi::interface_of(addr("[::1]:4000"), interfaces)->name, "lo");
  EXPECT_FALSE(avahi::interface_of(addr("10.0.0.7:4000"), interfaces));

  auto names = [](const std::vector<InterfaceAddress>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.name + " " + i.ip.to_string());
    return out;
  };
  EXPECT_EQ(names(avahi::published_addresses(addr("10.0.0.1:4000"), interfaces)),
            std::vector<std::string>{"eth0 10.0.0.1:0"});
  EXPECT_EQ(names(avahi::published_addresses(addr("0.0.0.0:4000"), interfaces)),
            (std::vector<std::string>{"lo 127.0.0.1:0", "eth0 10.0.0.1:0"}));
  EXPECT_EQ(names(avahi::published_addresses(addr("[::]:4000"), interfaces)),
            (std::vector<std::string>{"lo 127.0.0.1:0", "lo [::1]:0", "eth0 10.0.0.1:0",
                                      "eth0 [fe80::1%2]:0"}));
  EXPECT_TRUE(avahi::published_addresses(addr("10.0.0.7:4000"), interfaces).empty());

  // A resolved link-local address can be dialed on the interface it was seen on.
  EXPECT_EQ(avahi::from_avahi(avahi::to_avahi(addr("[fe80::5]:0")), 6), addr("[fe80::5%6]:0"));
  EXPECT_EQ(avahi::from_avahi(avahi::to_avahi(addr("[2001:db8::5]:0")), 6),
            addr("[2001:db8::5]:0"));
  EXPECT_EQ(avahi::from_avahi(avahi::to_avahi(addr("10.0.0.5:0")), 6), addr("10.0.0.5:0"));
}
