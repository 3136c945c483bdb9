#include <winsock2.h>
// winsock2.h and ws2tcpip.h before iphlpapi.h, which needs their types.
#include <ws2tcpip.h>
// (kept in this order)
#include <iphlpapi.h>

#include <cstring>

#include "../interfaces.hpp"

namespace quillmere::mesh::mdns {

std::vector<Ipv4Interface> ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the sizing call and the next; try a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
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
