#include "quillmere/platform/renderer_launch.hpp"

namespace quillmere::platform {

std::string_view name(RendererDesktop desktop) {
  return desktop == RendererDesktop::Winlogon ? "Winlogon" : "Default";
}

}  // namespace quillmere::platform
