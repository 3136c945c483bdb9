#pragma once
// The demo Node's built-in resources: the sample Portal catalogue "demo/portals.json", the
// Portal programs "demo/<key>.dxbc" and their GLSL twins "demo/programs/<key>.frag.glsl" (with
// "demo/programs/prelude.frag.glsl" put before each), carried in the program (a source generated
// at build time).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmere::configurator_kit {

// The bytes of the resource of exactly this name in the built-in table; none for any other.
std::optional<std::span<const std::uint8_t>> demo_resource(std::string_view name);

}  // namespace quillmere::configurator_kit
