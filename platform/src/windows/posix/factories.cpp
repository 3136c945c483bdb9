// Without Windows, the clipboard formats, the computer's description and the displays run on the
// simulated clipboard, registry and display configuration.

#include "quillmere/platform/windows/clipboard_api.hpp"
#include "quillmere/platform/windows/computer.hpp"
#include "quillmere/platform/windows/display_notifications.hpp"
#include "quillmere/platform/windows/displays.hpp"

namespace quillmere::platform::windows {

std::unique_ptr<ClipboardApi> make_clipboard_api() {
  return std::make_unique<SimulatedClipboardApi>();
}

std::unique_ptr<RegistryApi> make_registry_api() { return registry_of_this_machine(); }

// One 1920 x 1080 display, the desktop this system simulates.
std::unique_ptr<DisplayConfigApi> make_display_config_api() {
  SimulatedDisplay display;
  display.device_path = u"\\\\?\\DISPLAY#QMR0001#1";
  display.friendly_name = u"Simulated display";
  return std::make_unique<SimulatedDisplayConfigApi>(std::vector{display});
}

std::unique_ptr<display_notifications::WindowApi> display_notifications::make_window_api() {
  return std::make_unique<SimulatedWindowApi>();
}

}  // namespace quillmere::platform::windows
