#include "window_frame.hpp"

namespace quillmere::configurator {

// An X or Wayland window manager maximises the window itself.
bool maximise_by_geometry() { return false; }

}  // namespace quillmere::configurator
