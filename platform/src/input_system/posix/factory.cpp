#include "quillmere/platform/simulated_input_system.hpp"

namespace quillmere::platform {

// There is no Windows input here: the simulated machine stands in for it.
std::shared_ptr<InputSystem> make_input_system() {
  return std::make_shared<SimulatedInputSystem>();
}

}  // namespace quillmere::platform
