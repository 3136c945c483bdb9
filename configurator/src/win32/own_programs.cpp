// The Configurator's own preview programs for the Windows build's device (compiled HLSL).

#include <iterator>

#include "preview_gpu.hpp"

namespace quillmere::configurator {

namespace {
constexpr unsigned char aurora_ps[] = {
#include "aurora_ps.inc"
};
constexpr unsigned char backdrop_ps[] = {
#include "backdrop_ps.inc"
};
constexpr unsigned char vertex_vs[] = {
#include "vertex_vs.inc"
};
}  // namespace

// Where there is no hardware driver (a virtual machine, a remote session, a GPU without one) the
// software rasteriser still draws the previews.
std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> create_preview_device() {
  return create_preview_device({renderer::D3d11Driver::hardware, renderer::D3d11Driver::warp});
}

std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> create_preview_device(
    std::vector<renderer::D3d11Driver> drivers) {
  renderer::D3d11Options options;
  options.drivers = std::move(drivers);
  options.vertex_program.assign(std::begin(vertex_vs), std::end(vertex_vs));
  return renderer::create_d3d11_device(options);
}

// The Direct3D 11 device takes compiled pixel shaders: aurora.hlsl and backdrop.hlsl, the twins of
// the GLSL programs of the other builds, compiled.
const std::string& aurora_program_source() {
  static const std::string bytes(reinterpret_cast<const char*>(aurora_ps), sizeof aurora_ps);
  return bytes;
}

const std::string& backdrop_program_source() {
  static const std::string bytes(reinterpret_cast<const char*>(backdrop_ps), sizeof backdrop_ps);
  return bytes;
}

}  // namespace quillmere::configurator
