// Without a composition window system the engine's windows are simulated.
#include "quillmere/renderer/window_system.hpp"

namespace quillmere::renderer {

std::unique_ptr<WindowSystem> create_system_window_system(Composer) {
  return std::make_unique<SimulatedWindowSystem>();
}

}  // namespace quillmere::renderer
