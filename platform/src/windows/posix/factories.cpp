// Without Windows, the clipboard formats and the computer's description run on the simulated
// clipboard and registry.

#include "quillmere/platform/windows/clipboard_api.hpp"
#include "quillmere/platform/windows/computer.hpp"

namespace quillmere::platform::windows {

std::unique_ptr<ClipboardApi> make_clipboard_api() {
  return std::make_unique<SimulatedClipboardApi>();
}

std::unique_ptr<RegistryApi> make_registry_api() { return registry_of_this_machine(); }

}  // namespace quillmere::platform::windows
