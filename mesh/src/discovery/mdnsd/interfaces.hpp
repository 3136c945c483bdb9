#pragma once
// Where the portable responder listens and what it announces, from the Node's bind address and
// the computer's IPv4 interfaces. The responder runs over IPv4 only.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quillmere/base/socket_addr.hpp"

namespace quillmere::mesh::mdns {

struct Ipv4Interface {
  std::array<std::uint8_t, 4> ip{};
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  friend bool operator==(const Ipv4Interface&, const Ipv4Interface&) = default;
};

// The IPv4 address of every interface; empty when they cannot be read.
std::vector<Ipv4Interface> ipv4_interfaces();

struct InterfaceChoice {
  std::vector<base::SocketAddr> listen;     // interface addresses joined to the group and sent on
  std::vector<base::SocketAddr> announced;  // the host's address records
  friend bool operator==(const InterfaceChoice&, const InterfaceChoice&) = default;
};

// A specific address: its own interface only, and that address announced (a loopback address
// that no interface holds exactly belongs to the first loopback interface). 0.0.0.0 and ::: every
// interface that is up and carries multicast, or is loopback, with the addresses of those that
// are not loopback announced (the loopback ones when there are no others); a specific IPv6
// address is announced over those IPv4 interfaces. Fails when no interface fits.
std::expected<InterfaceChoice, std::string> choose_interfaces(
    const base::SocketAddr& bind, const std::vector<Ipv4Interface>& interfaces);

}  // namespace quillmere::mesh::mdns
