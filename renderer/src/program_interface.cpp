#include "quillmere/renderer/program_interface.hpp"

#include <fmt/format.h>

#include "quillmere/package/program_interface.hpp"

namespace quillmere::renderer {

const std::string& glsl_prelude() {
  static const std::string text = [] {
    std::string s =
        "#version 300 es\n"
        "precision highp float;\n"
        "precision highp int;\n"
        "layout(std140) uniform u_hop { vec4 hop[8]; };\n"
        "layout(std140) uniform u_style { vec4 style[1024]; };\n"
        "uniform vec2 resolution;\n"
        "out vec4 fragColor;\n"
        "// The pixel's centre in window pixels from the top-left corner.\n"
        "#define portal_position vec2(gl_FragCoord.x, resolution.y - gl_FragCoord.y)\n";
    constexpr char components[] = "xyzw";
    for (std::size_t i = 0; i < package::hop_constants.size(); ++i) {
      const auto& c = package::hop_constants[i];
      if (c.kind == package::HopConstantKind::empty) continue;
      s += fmt::format("#define {} hop[{}].{}\n", c.shader_name, i / 4, components[i % 4]);
    }
    s += "#line 1\n";
    return s;
  }();
  return text;
}

}  // namespace quillmere::renderer
