#pragma once
// This computer's own addresses: which addresses would lead a dial or a join back to this Node.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/connections.hpp"

namespace quillmere::mesh {

// An IPv4-mapped IPv6 address as the IPv4 address it maps; anything else unchanged.
base::SocketAddr unmapped(const base::SocketAddr& address);

class LocalAddresses {
 public:
  LocalAddresses(InterfaceAddresses provider, std::uint16_t listen_port);

  // This computer's addresses with the listen port.
  std::vector<base::SocketAddr> current() const;
  // The list without every address that reaches this Node, in order; when nothing remains of a
  // list that was not empty: "{} is this computer. Enter the address of another computer in the
  // Mesh." naming its first address.
  std::expected<std::vector<base::SocketAddr>, std::string> exclude_own(
      std::vector<base::SocketAddr> list) const;

  std::uint16_t listen_port() const { return port_; }
  std::vector<base::SocketAddr> interface_ips() const;

 private:
  InterfaceAddresses provider_;
  std::uint16_t port_;
};

// True when dialing `address` would reach this Node: its port is the listen port and its IP is
// unspecified, a loopback address or one of `interface_ips` of the same family.
bool reaches_this_node(const base::SocketAddr& address, std::uint16_t listen_port,
                       const std::vector<base::SocketAddr>& interface_ips);

}  // namespace quillmere::mesh
