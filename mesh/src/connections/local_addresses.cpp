#include "connections/local_addresses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "quillmere/mesh/connections.hpp"

namespace quillmere::mesh {

bool node_id_less(std::string_view a, std::string_view b) { return a.compare(b) < 0; }

// A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; compared as the IPv4 address.
base::SocketAddr unmapped(const base::SocketAddr& address) {
  if (!address.is_v6()) return address;
  const auto b = address.v6_bytes();
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return address;
  }
  if (b[10] != 0xFF || b[11] != 0xFF) return address;
  return base::SocketAddr::v4({b[12], b[13], b[14], b[15]}, address.port());
}

namespace {

bool same_ip(const base::SocketAddr& a, const base::SocketAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.is_v4()) return a.v4_octets() == b.v4_octets();
  return a.v6_bytes() == b.v6_bytes();
}

bool is_unspecified_or_loopback(const base::SocketAddr& a) {
  if (a.is_v4()) {
    const auto o = a.v4_octets();
    return o == std::array<std::uint8_t, 4>{0, 0, 0, 0} || o[0] == 127;
  }
  const auto b = a.v6_bytes();
  std::array<std::uint8_t, 16> zero{};
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return b == zero || b == one;
}

}  // namespace

bool reaches_this_node(const base::SocketAddr& address, std::uint16_t listen_port,
                       const std::vector<base::SocketAddr>& interface_ips) {
  if (address.port() != listen_port) return false;
  const base::SocketAddr ip = unmapped(address);
  if (is_unspecified_or_loopback(ip)) return true;
  return std::any_of(interface_ips.begin(), interface_ips.end(),
                     [&](const base::SocketAddr& own) { return same_ip(unmapped(own), ip); });
}

LocalAddresses::LocalAddresses(InterfaceAddresses provider, std::uint16_t listen_port)
    : provider_(provider ? std::move(provider)
                         : InterfaceAddresses([] { return std::vector<base::SocketAddr>{}; })),
      port_(listen_port) {}

std::vector<base::SocketAddr> LocalAddresses::interface_ips() const {
  std::vector<base::SocketAddr> ips = provider_();
  for (auto& ip : ips) ip = unmapped(ip);
  return ips;
}

std::vector<base::SocketAddr> LocalAddresses::current() const {
  std::vector<base::SocketAddr> out;
  for (const base::SocketAddr& ip : interface_ips()) {
    out.push_back(ip.is_v4()
                      ? base::SocketAddr::v4(ip.v4_octets(), port_)
                      : base::SocketAddr::v6(ip.v6_bytes(), port_, ip.flowinfo(), ip.scope_id()));
  }
  return out;
}

std::expected<std::vector<base::SocketAddr>, std::string> LocalAddresses::exclude_own(
    std::vector<base::SocketAddr> list) const {
  if (list.empty()) return list;
  const auto ips = interface_ips();
  std::vector<base::SocketAddr> kept;
  for (const base::SocketAddr& a : list) {
    if (!reaches_this_node(a, port_, ips)) kept.push_back(a);
  }
  if (kept.empty()) {
    return std::unexpected(
        fmt::format("{} is this computer. Enter the address of another computer in the Mesh.",
                    list.front().to_string()));
  }
  return kept;
}

}  // namespace quillmere::mesh
