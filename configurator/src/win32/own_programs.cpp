#include "preview_gpu.hpp"

namespace quillmere::configurator {

namespace {
constexpr unsigned char aurora_ps[] = {
#include "aurora_ps.inc"
};
constexpr unsigned char backdrop_ps[] = {
#include "backdrop_ps.inc"
};
}  // namespace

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
