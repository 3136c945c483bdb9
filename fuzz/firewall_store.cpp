// Arbitrary bytes as the simulated firewall's rule store. Besides never crashing: whatever is read
// is written back in the pretty form and reads back as the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/platform/firewall_system.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillmere::platform::firewall::SimulatedFirewallSystem;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = SimulatedFirewallSystem::parse_store(text);
  if (rules &&
      SimulatedFirewallSystem::parse_store(SimulatedFirewallSystem::store_text(*rules)) != rules)
    std::abort();
  return 0;
}
