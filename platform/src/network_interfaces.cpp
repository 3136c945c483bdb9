#include "quillmere/platform/network_interfaces.hpp"

#include "quillmere/base/log.hpp"

namespace quillmere::platform::network {

std::vector<base::SocketAddr> interface_addresses() {
  auto listed = list_interfaces();
  if (!listed) {
    base::log::debug("quillmere_core::network_access::unmanaged",
                     "could not read this computer's interface addresses",
                     {base::log::field("error", listed.error())});
    return {};
  }
  std::vector<base::SocketAddr> out;
  out.reserve(listed->size());
  for (auto& entry : *listed) out.push_back(entry.address);
  return out;
}

}  // namespace quillmere::platform::network
