#include "quillmere/mesh/connections.hpp"
#include "quillmere/platform/network_interfaces.hpp"

namespace quillmere::mesh {

std::vector<base::SocketAddr> system_interface_addresses() {
  return platform::network::interface_addresses();
}

}  // namespace quillmere::mesh
