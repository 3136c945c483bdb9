#include "quillmere/base/win32/adapter_addresses.hpp"

namespace quillmere::base::win32 {

std::expected<AdapterAddresses, ULONG> AdapterAddresses::query(ULONG family) {
  AdapterAddresses list;
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the sizing call and the next; try a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    list.buffer_.resize(size);
    rc = ::GetAdaptersAddresses(
        family, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.buffer_.data()), &size);
  }
  if (rc != NO_ERROR) return std::unexpected(rc);
  return list;
}

const IP_ADAPTER_ADDRESSES* AdapterAddresses::first() const {
  return buffer_.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer_.data());
}

}  // namespace quillmere::base::win32
