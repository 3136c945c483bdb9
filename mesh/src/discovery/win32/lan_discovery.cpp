#include "quillmere/base/log.hpp"
#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

// The system's DNS-SD calls (DnsServiceRegister, DnsServiceBrowse) exist only on newer Windows 10
// and not at all under Wine, where this build is tested; the portable back-end over libmdnsd
// (mdnsd_backend_factory) is the one meant for this build. It stays off here until it has been
// seen working under Wine between network namespaces; until then discovery says so.
std::shared_ptr<MdnsBackendFactory> lan_discovery_factory() {
  base::log::info(
      mdns::log_target,
      "LAN discovery is off in the Windows build: its multicast DNS back-end is not switched on "
      "yet; join other Nodes by address");
  return nullptr;
}

}  // namespace quillmere::mesh
