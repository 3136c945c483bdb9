#include "../interfaces.hpp"

#include <cstring>

#include "quillmere/base/win32/adapter_addresses.hpp"

namespace quillmere::mesh::mdns {

std::vector<Ipv4Interface> ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  const auto adapters = base::win32::AdapterAddresses::query(AF_INET);
  if (!adapters) return out;
  for (auto* adapter = adapters->first(); adapter; adapter = adapter->Next) {
    for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      Ipv4Interface a;
      std::memcpy(a.ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      a.up = adapter->OperStatus == IfOperStatusUp;
      a.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      a.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace quillmere::mesh::mdns
