#include "quillmere/base/log.hpp"
#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

// The system's DNS-SD calls (DnsServiceRegister, DnsServiceBrowse) are the natural back-end here,
// but Wine, on which the Windows build is tested, has none of them, and avahi-core is POSIX-only;
// until one can be tested, discovery stays off and says so.
std::shared_ptr<MdnsBackendFactory> lan_discovery_factory() {
  base::log::info(
      mdns::log_target,
      "LAN discovery is off in the Windows build: it has no multicast DNS back-end yet; "
      "join other Nodes by address");
  return nullptr;
}

}  // namespace quillmere::mesh
