#pragma once

// The system's network adapters and their unicast addresses, as GetAdaptersAddresses lists them,
// for the Windows-only sources that walk them (the network-interface listing and the mDNS
// responder's choice of interfaces).

#include <winsock2.h>
// winsock2.h and ws2tcpip.h before iphlpapi.h, which needs their types.
#include <ws2tcpip.h>
// (kept in this order)
#include <iphlpapi.h>

#include <cstdint>
#include <expected>
#include <vector>

namespace quillmere::base::win32 {

// One listing of the adapters, owning the buffer the system wrote them into.
class AdapterAddresses {
 public:
  // The adapters with their unicast addresses of `family` (AF_INET, AF_INET6 or AF_UNSPEC),
  // without anycast, multicast and DNS-server entries; the Win32 error code if the system
  // cannot list them.
  [[nodiscard]] static std::expected<AdapterAddresses, ULONG> query(ULONG family);

  // The first adapter of the list (follow `Next`), or null for none.
  const IP_ADAPTER_ADDRESSES* first() const;

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace quillmere::base::win32
