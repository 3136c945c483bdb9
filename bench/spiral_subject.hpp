// The built-in "spiral" package read from the source tree as a preview subject, for the
// benchmarks that draw Portals on the preview device.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "quillmere/configurator_kit/preview_programs.hpp"
#include "quillmere/package/package.hpp"
#include "quillmere/renderer/device.hpp"

namespace quillmere::bench {

// Null when the package does not read.
inline std::shared_ptr<const configurator_kit::PreviewSubject> builtin_spiral(double seed) {
  namespace kit = configurator_kit;
  std::ifstream in(std::filesystem::path(QUILLMERE_BUILTIN_PORTALS) / "spiral.portal",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto package = quillmere::package::read_package(bytes);
  if (!package) return nullptr;
  auto s = std::make_shared<kit::PreviewSubject>();
  s->id.key = "spiral";
  s->id.version = "1";
  s->program.code = kit::ByteBlock(renderer::system_device_program(*package));
  kit::PortalDeclaration d;
  std::vector<kit::PortalSlider> sliders;
  for (const auto& x : package->declaration.style)
    sliders.push_back({x.key, x.label, x.unit, x.min, x.max, x.default_value});
  std::vector<kit::PortalSlot> slots;
  for (const auto& x : package->declaration.slots) slots.push_back({x.key, x.label});
  std::vector<kit::DeclaredPalette> palettes;
  for (const auto& p : package->declaration.palettes) {
    std::vector<std::pair<std::string, kit::Colour>> colours;
    for (const auto& [k, c] : p.colors) colours.push_back({k, kit::Colour(c.begin(), c.end())});
    palettes.push_back({p.name, kit::ColourMap(colours)});
  }
  d.style = sliders;
  d.slots = slots;
  d.palettes = palettes;
  s->program.declaration = d;
  s->seed = seed;
  return s;
}

}  // namespace quillmere::bench
