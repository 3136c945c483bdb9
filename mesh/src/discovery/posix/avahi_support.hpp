#pragma once
// The pieces of the avahi-core backend that decide something: which interface a bind address
// belongs to, which addresses a wildcard bind publishes, and the conversions between our text
// properties and avahi's string lists.

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh::avahi {

struct InterfaceAddress {
  std::string name;
  unsigned index = 0;
  base::SocketAddr ip;  // port 0
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Every address of every interface, from getifaddrs; empty when they cannot be read.
std::vector<InterfaceAddress> system_interface_addresses();

bool is_loopback(const base::SocketAddr& address);

// The interface that holds the bind address (ports and scope ignored). A loopback address that no
// interface holds exactly, such as 127.0.0.2, belongs to the first loopback interface.
std::optional<InterfaceAddress> interface_of(const base::SocketAddr& bind,
                                             const std::vector<InterfaceAddress>& interfaces);

// The addresses the host records name: the bind address alone on its interface for a specific
// bind; for 0.0.0.0 the IPv4 addresses, for :: every address, of the interfaces that are up and
// can carry multicast (or are loopback). Empty when a specific address is on no interface.
std::vector<InterfaceAddress> published_addresses(const base::SocketAddr& bind,
                                                  const std::vector<InterfaceAddress>& interfaces);

// avahi's list keeps its items in reverse; these keep the order the properties are written in.
AvahiStringList* to_string_list(const std::vector<TxtProperty>& txt);
std::vector<TxtProperty> from_string_list(const AvahiStringList* list);

// A resolved address; an IPv6 link-local address gets the interface as its scope so that it can
// be dialed.
base::SocketAddr from_avahi(const AvahiAddress& address, int interface_index);
AvahiAddress to_avahi(const base::SocketAddr& address);

}  // namespace quillmere::mesh::avahi
