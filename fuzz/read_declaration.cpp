// Reads arbitrary text as a Portal declaration (portal.yaml). Deep nesting, anchors and aliases
// must neither exhaust the stack nor memory; a declaration that reads must pass its own rules and
// give values in force for every slider and slot.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/package/package.hpp"

namespace pk = quillmere::package;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = pk::read_declaration(text);
  if (!read) {
    if (pk::text(read.error().error).empty()) std::abort();
    return 0;
  }
  if (read->check()) std::abort();
  if (read->style_values({}).size() != read->style.size()) std::abort();
  if (read->palette_colors().size() != read->slots.size()) std::abort();
  const auto window = read->effective_window();
  if (!(window.depth > 0) || !(window.span > 0)) std::abort();
  return 0;
}
