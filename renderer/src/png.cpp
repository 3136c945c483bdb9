#include <png.h>

#include <cstdio>
#include <memory>

#include "quillmere/renderer/device.hpp"

namespace quillmere::renderer {

std::expected<void, std::string> write_png(const std::string& path, const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) == 0) {
    std::string why = png.message;
    png_image_free(&png);
    return std::unexpected(why);
  }
  return {};
}

}  // namespace quillmere::renderer
