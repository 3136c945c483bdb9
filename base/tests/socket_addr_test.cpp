#include "quillmere/base/socket_addr.hpp"

#include <gtest/gtest.h>

#include <quillmere/base/socket_api.hpp>

namespace quillmere::base {
namespace {

SocketAddr v6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
  std::array<std::uint8_t, 16> b{};
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return SocketAddr::v6(b, port, 0, scope);
}

TEST(SocketAddrTest, StandardText) {
  struct Case {
    const char* name;
    SocketAddr addr;
    const char* text;
  };
  const Case cases[] = {
      {"v4", SocketAddr::v4({127, 0, 0, 1}, 8080), "127.0.0.1:8080"},
      {"v4_zero", SocketAddr::v4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {"v4_longest", SocketAddr::v4({255, 255, 255, 255}, 65535), "255.255.255.255:65535"},
      {"loopback", v6("::1", 5), "[::1]:5"},
      {"unspecified", v6("::", 0), "[::]:0"},
      {"leading_zeros_dropped", v6("2001:0db8:0000:0000:0000:0000:0000:0001", 1),
       "[2001:db8::1]:1"},
      {"first_longest_run", v6("2001:db8:0:0:1:0:0:1", 1), "[2001:db8::1:0:0:1]:1"},
      {"longer_run_wins", v6("1:0:0:2:0:0:0:3", 1), "[1:0:0:2::3]:1"},
      {"single_zero_kept", v6("2001:db8:0:1:1:1:1:1", 1), "[2001:db8:0:1:1:1:1:1]:1"},
      {"trailing_run", v6("1::", 1), "[1::]:1"},
      {"lowercase", v6("ABCD::EF", 1), "[abcd::ef]:1"},
      {"v4_mapped", v6("::ffff:1.2.3.4", 9), "[::ffff:1.2.3.4]:9"},
      {"scope", v6("fe80::1", 22, 3), "[fe80::1%3]:22"},
      {"longest", v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.addr.to_string(), c.text) << c.name;
    EXPECT_EQ(SocketAddr::parse(c.text), c.addr) << c.name;
  }
  EXPECT_EQ(std::string_view(cases[std::size(cases) - 1].text).size(), 58u);
}

TEST(SocketAddrTest, ParseRefusesMalformedText) {
  const char* bad[] = {
      "",           "1.2.3.4",    "1.2.3.4:",    "1.2.3.4:65536", "1.2.3.4:+5",
      "1.2.3:5",    " 1.2.3.4:5", "::1:5",       "[::1]",         "[::1]:",
      "[::1%x]:5",  "[::1%]:5",   "[1.2.3.4]:5", "[::1:5",        "host:80",
      "1.2.3.4:5 ", "[::1]:-1",   "[]:5",
  };
  for (const char* text : bad) {
    EXPECT_EQ(SocketAddr::parse(text), std::nullopt) << text;
  }
}

TEST(SocketAddrTest, OrderAndMappedBytes) {
  EXPECT_LT(SocketAddr::v4({1, 2, 3, 4}, 9), SocketAddr::v4({1, 2, 3, 5}, 1));
  EXPECT_LT(SocketAddr::v4({255, 255, 255, 255}, 9), v6("::", 0));
  EXPECT_NE(v6("fe80::1", 1, 1), v6("fe80::1", 1, 2));
  EXPECT_EQ(SocketAddr::v4({1, 2, 3, 4}, 9).v6_bytes(), v6("::ffff:1.2.3.4", 9).v6_bytes());
}

}  // namespace
}  // namespace quillmere::base
