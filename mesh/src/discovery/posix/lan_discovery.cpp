#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

std::shared_ptr<MdnsBackendFactory> lan_discovery_factory() { return avahi_backend_factory(); }

}  // namespace quillmere::mesh
