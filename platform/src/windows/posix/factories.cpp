// Without Windows, the clipboard formats, the computer's description and the displays run on the
// simulated clipboard, registry and display configuration.

#include <unistd.h>

#include <filesystem>

#include "quillmere/base/child_process.hpp"
#include "quillmere/platform/windows/clipboard_api.hpp"
#include "quillmere/platform/windows/computer.hpp"
#include "quillmere/platform/windows/desktop.hpp"
#include "quillmere/platform/windows/display_notifications.hpp"
#include "quillmere/platform/windows/displays.hpp"
#include "quillmere/platform/windows/toast_system.hpp"

extern char** environ;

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

// Toasts are recorded, not shown.
std::unique_ptr<ToastApi> make_toast_api() { return std::make_unique<SimulatedToastApi>(); }

// The console user is the user running this program, with this process's environment.
std::unique_ptr<UserSessionApi> make_user_session_api() {
  std::filesystem::path self = base::process::running_program().value_or(std::filesystem::path{});
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
  return std::make_unique<SimulatedUserSession>(std::move(self), std::move(environment));
}

// The simulated system stands in for Windows only in tests: no process of this build drives it.
Outcome<std::shared_ptr<Desktop>> platform_desktop(WindowsNode) {
  return std::unexpected(std::string(texts::no_platform_desktop));
}

// The console session of the simulated desktop: a signed-in user on the Default desktop.
std::shared_ptr<SessionSource> make_console_session(std::shared_ptr<InputSystem>) {
  return std::make_shared<SimulatedSession>();
}

}  // namespace quillmere::platform::windows
