// Arbitrary bytes as the clipboard's "PNG", CF_DIBV5 or CF_DIB data. Besides never crashing: a
// decoded image has as many pixels as its size says, within the decode limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillmere/platform/windows/clipboard.hpp"

namespace images = quillmere::platform::windows::images;

namespace {
void check(const std::expected<images::Rgba, std::string>& image) {
  if (!image) return;
  const std::size_t bytes = std::size_t{image->width} * image->height * 4;
  if (image->pixels.size() != bytes || bytes > images::decode_limit) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto length = images::png_file_length(bytes); length && *length > size) std::abort();
  check(images::decode_png(bytes));
  check(images::decode_dib(bytes));
  check(images::decode_dibv5(bytes));
  return 0;
}
