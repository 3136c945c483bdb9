#pragma once
// The text every Portal fragment program is compiled with here (OpenGL ES 3.00): the version
// line, the two constant blocks and a name for each shared constant, then the package's own
// source. docs/portal-program.md describes the interface.

#include <string>
#include <string_view>

namespace quillmere::renderer {

// The lines put before a package's `portal.frag.glsl`.
const std::string& glsl_prelude();

}  // namespace quillmere::renderer
