// Without Windows, the firewall and the network list are the simulated store.

#include "quillmere/platform/firewall_system.hpp"

namespace quillmere::platform::firewall {

std::expected<std::shared_ptr<FirewallSystem>, std::string> system_firewall(
    const StorePath& simulated_store) {
  auto path = simulated_store();
  if (!path) return std::unexpected(std::move(path.error()));
  auto opened = SimulatedFirewallSystem::open(*path);
  if (!opened) return std::unexpected(opened.error().text());
  return std::shared_ptr<FirewallSystem>(std::move(*opened));
}

}  // namespace quillmere::platform::firewall
