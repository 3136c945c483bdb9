// Reads arbitrary bytes as a Portal package. A read may fail but must never crash, leak or
// over-allocate; a package that reads must satisfy what the reader promises of it.
#include <cstdint>
#include <cstdlib>

#include "quillmere/package/package.hpp"

namespace pk = quillmere::package;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = pk::read_package(std::span<const std::uint8_t>(data, size));
  if (!read) {
    if (pk::text(read.error()).empty()) std::abort();
    return 0;
  }
  // A package holds a program for every listed platform and a declaration that passes its rules.
  if (!read->declaration.platforms || (!read->dxbc && !read->metallib)) std::abort();
  if (read->declaration.check()) std::abort();
  if (read->header().version != read->declaration.version.text) std::abort();
  return 0;
}
