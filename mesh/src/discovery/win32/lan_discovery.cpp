#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

// The system's DNS-SD calls (DnsServiceRegister, DnsServiceBrowse) exist only on newer Windows 10
// and not at all under Wine, where this build is tested; libmdnsd's responder over our own
// Winsock multicast socket runs on every Windows and under Wine alike.
std::shared_ptr<MdnsBackendFactory> lan_discovery_factory() { return mdnsd_backend_factory(); }

}  // namespace quillmere::mesh
