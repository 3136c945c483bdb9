#include "interfaces.hpp"

#include <algorithm>

namespace quillmere::mesh::mdns {
namespace {

base::SocketAddr address_of(const Ipv4Interface& i) { return base::SocketAddr::v4(i.ip, 0); }

bool loopback_ip(const base::SocketAddr& a) {
  if (a.is_v4()) return a.v4_octets()[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return a.v6_bytes() == one;
}

}  // namespace

std::expected<InterfaceChoice, std::string> choose_interfaces(
    const base::SocketAddr& bind, const std::vector<Ipv4Interface>& interfaces) {
  InterfaceChoice choice;
  base::SocketAddr ip = bind.is_v4() ? base::SocketAddr::v4(bind.v4_octets(), 0)
                                     : base::SocketAddr::v6(bind.v6_bytes(), 0);
  if (loopback_ip(ip)) {
    // Nothing of a loopback Node leaves the computer.
    auto own = std::find_if(interfaces.begin(), interfaces.end(), [&](const Ipv4Interface& i) {
      return i.loopback && address_of(i) == ip;
    });
    if (own == interfaces.end()) {
      own = std::find_if(interfaces.begin(), interfaces.end(),
                         [](const Ipv4Interface& i) { return i.loopback; });
    }
    if (own == interfaces.end()) {
      return std::unexpected("no network interface has the address " + bind.to_string());
    }
    choice.listen = {address_of(*own)};
    choice.announced = {ip};
    return choice;
  }
  if (bind.is_v4() && !bind.is_unspecified()) {
    auto own = std::find_if(interfaces.begin(), interfaces.end(),
                            [&](const Ipv4Interface& i) { return address_of(i) == ip; });
    if (own == interfaces.end()) {
      return std::unexpected("no network interface has the address " + bind.to_string());
    }
    choice.listen = {ip};
    choice.announced = {ip};
    return choice;
  }
  std::vector<base::SocketAddr> loopbacks;
  for (const auto& i : interfaces) {
    if (!i.up || !(i.multicast || i.loopback)) continue;
    auto a = address_of(i);
    if (std::find(choice.listen.begin(), choice.listen.end(), a) != choice.listen.end()) continue;
    choice.listen.push_back(a);
    (i.loopback ? loopbacks : choice.announced).push_back(a);
  }
  if (choice.listen.empty()) {
    return std::unexpected(std::string("no network interface is up with an IPv4 address"));
  }
  if (!bind.is_unspecified()) {
    choice.announced = {ip};
  } else if (choice.announced.empty()) {
    choice.announced = loopbacks;
  }
  return choice;
}

}  // namespace quillmere::mesh::mdns
