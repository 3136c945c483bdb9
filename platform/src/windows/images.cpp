// The image conversions of the Windows clipboard: PNG through libpng, and the device-independent
// bitmaps (no library on this system decodes them without a file header, and the rules the
// clipboard needs are few).

#include <png.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <limits>

#include "quillmere/platform/windows/clipboard.hpp"

namespace quillmere::platform::windows::images {
namespace {

struct PngSource {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->data.size() - source->at) png_error(png, "the PNG data ends early");
  std::memcpy(out, source->data.data() + source->at, count);
  source->at += count;
}

void keep_error(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// Everything between setjmp and a possible longjmp lives in the caller's frame, so nothing with a
// destructor is skipped by the jump.
bool decode_into(png_structp png, png_infop info, PngSource& source, Rgba& image,
                 std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, read_bytes);
  png_set_chunk_malloc_max(png, decode_limit);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (std::uint64_t{width} * height * 4 > decode_limit)
    png_error(png, "the PNG image is larger than 64 MiB decoded");
  const int color = png_get_color_type(png, info);
  png_set_expand(png);  // palette and low bit depths to 8 bits, transparency to alpha
  png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4)
    png_error(png, "the PNG image did not decode to 8-bit RGBA");
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 4);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    rows[y] = image.pixels.data() + std::size_t{y} * width * 4;
  png_read_image(png, rows.data());
  // The pixels are complete here; what follows them (text chunks, IEND) is not needed, and a
  // PNG cut after its image data still gives its image.
  return true;
}

std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One colour channel under a bit mask, scaled to 8 bits; `absent` when the mask is empty.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Channel(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    bits = std::popcount(m);
  }
  std::uint8_t take(std::uint32_t pixel, std::uint8_t absent) const {
    if (mask == 0) return absent;
    const std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(v * 255 / ((1U << bits) - 1));
  }
};

constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_bitfields = 3;
constexpr std::uint32_t bi_alphabitfields = 6;
constexpr std::size_t v5_header = 124;

}  // namespace

std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> data) {
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0)
    return std::unexpected(std::string("the data is not a PNG image"));
  std::string error;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, keep_error, ignore_warning);
  if (!png) return std::unexpected(std::string("could not start the PNG decoder"));
  png_infop info = png_create_info_struct(png);
  PngSource source{data, 0};
  Rgba image;
  std::vector<png_bytep> rows;
  const bool decoded = info && decode_into(png, info, source, image, rows);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!decoded) return std::unexpected(error.empty() ? "the PNG image does not decode" : error);
  return image;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& image) {
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return std::unexpected(std::string("the image's pixels do not match its size"));
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = PNG_FORMAT_RGBA;
  // Clipboard images are re-encoded on the way to the relay; the fast setting is several times
  // quicker for a few per cent more bytes.
  out.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&out, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
    return std::unexpected(std::string(out.message));
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&out, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr))
    return std::unexpected(std::string(out.message));
  bytes.resize(size);
  return bytes;
}

std::optional<std::size_t> png_file_length(std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 16 || !std::equal(signature, signature + 8, data.begin())) return std::nullopt;
  std::size_t at = 8;
  while (data.size() - at >= 8) {
    const std::uint64_t length = std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 |
                                 std::uint64_t{data[at + 2]} << 8 | data[at + 3];
    const std::uint64_t end = at + 12 + length;
    if (end > data.size()) return std::nullopt;
    if (length == 0 && std::memcmp(data.data() + at + 4, "IEND", 4) == 0) return end;
    at = static_cast<std::size_t>(end);
  }
  return std::nullopt;
}

std::expected<Rgba, std::string> decode_dib(std::span<const std::uint8_t> d) {
  auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  if (d.size() < 40) return fail("the bitmap header is incomplete");
  const std::uint32_t header = u32(d, 0);
  if (header < 40 || header > d.size()) return fail("the bitmap header is incomplete");
  const std::int32_t width = static_cast<std::int32_t>(u32(d, 4));
  const std::int32_t height_field = static_cast<std::int32_t>(u32(d, 8));
  const std::uint16_t bits = u16(d, 14);
  const std::uint32_t compression = u32(d, 16);
  const std::uint32_t colours_used = u32(d, 32);
  if (width <= 0 || height_field == 0 || height_field == std::numeric_limits<std::int32_t>::min())
    return fail("the bitmap has no pixels");
  const bool top_down = height_field < 0;
  const std::uint32_t height = static_cast<std::uint32_t>(top_down ? -height_field : height_field);
  if (std::uint64_t(width) * height * 4 > decode_limit)
    return fail("the bitmap is larger than 64 MiB decoded");

  std::uint64_t offset = header;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  if (compression == bi_bitfields || compression == bi_alphabitfields) {
    if (bits != 16 && bits != 32) return fail("the bitmap's masks do not fit its bit count");
    const int count = compression == bi_alphabitfields ? 4 : 3;
    if (header >= 40 + 4U * count) {
      for (int i = 0; i < 4 && 40 + 4U * i + 4 <= header; ++i) masks[i] = u32(d, 40 + 4 * i);
    } else {
      if (d.size() < header + 4U * count) return fail("the bitmap's masks are missing");
      for (int i = 0; i < count; ++i) masks[i] = u32(d, header + 4 * i);
      offset += 4U * count;
    }
  } else if (compression == bi_rgb) {
    if (bits == 16) {
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32) {
      masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
    }
  } else {
    return fail("the bitmap's compression is not supported");
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return fail("the bitmap's bit count is not supported");

  std::uint64_t palette_size = colours_used;
  if (bits <= 8) {
    if (palette_size == 0) palette_size = 1U << bits;
    if (palette_size > (1U << bits)) return fail("the bitmap's palette is too large");
  }
  const std::uint64_t palette_at = offset;
  offset += palette_size * 4;
  const std::uint64_t stride = (std::uint64_t(width) * bits + 31) / 32 * 4;
  if (offset > d.size() || stride * height > d.size() - offset)
    return fail("the bitmap's data is shorter than its header says");

  Rgba image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = height;
  image.pixels.resize(std::size_t(width) * height * 4);
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = d.data() + offset + stride * (top_down ? y : height - 1 - y);
    std::uint8_t* out = image.pixels.data() + std::size_t(y) * width * 4;
    for (std::int32_t x = 0; x < width; ++x, out += 4) {
      if (bits <= 8) {
        const std::uint32_t bit = std::uint32_t(x) * bits;
        const std::uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1U << bits) - 1);
        if (index >= palette_size) return fail("the bitmap names a colour its palette lacks");
        const std::uint8_t* entry = d.data() + palette_at + index * 4;
        out[0] = entry[2], out[1] = entry[1], out[2] = entry[0], out[3] = 0xFF;
      } else if (bits == 24) {
        const std::uint8_t* p = row + x * 3;
        out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = 0xFF;
      } else {
        const std::uint32_t pixel = bits == 16 ? u16({row, stride}, std::size_t(x) * 2)
                                               : u32({row, stride}, std::size_t(x) * 4);
        out[0] = red.take(pixel, 0), out[1] = green.take(pixel, 0), out[2] = blue.take(pixel, 0);
        out[3] = alpha.take(pixel, 0xFF);
      }
    }
  }
  return image;
}

std::expected<Rgba, std::string> decode_dibv5(std::span<const std::uint8_t> d) {
  if (d.size() < v5_header)
    return std::unexpected(std::string(
        "When reading the DIBV5 data, it contained fewer bytes than the BITMAPV5HEADER size. "
        "This is invalid."));
  std::vector<std::uint8_t> fixed(d.begin(), d.end());
  // Applications put 32-bit images with real alpha on the clipboard as BI_RGB with an alpha mask;
  // read as BI_RGB their alpha would be lost.
  if (u16(d, 14) == 32 && u32(d, 16) == bi_rgb && u32(d, 52) == 0xFF000000) {
    put32(fixed, 16, bi_bitfields);
    if (u32(d, 40) == 0 && u32(d, 44) == 0 && u32(d, 48) == 0) {
      put32(fixed, 40, 0x00FF0000);
      put32(fixed, 44, 0x0000FF00);
      put32(fixed, 48, 0x000000FF);
    }
  }
  return decode_dib(fixed);
}

std::expected<std::vector<std::uint8_t>, ClipboardError> dibv5_from_png(
    std::span<const std::uint8_t> png) {
  auto image = decode_png(png);
  if (!image) return std::unexpected(ClipboardError::unsupported());
  if (std::uint64_t{image->width} * image->height > 0x3FFFFFFF)
    return std::unexpected(ClipboardError::unsupported());
  const std::size_t row = std::size_t{image->width} * 4;
  std::vector<std::uint8_t> out(v5_header + row * image->height, 0);
  put32(out, 0, v5_header);
  put32(out, 4, image->width);
  put32(out, 8, image->height);
  out[12] = 1;   // planes
  out[14] = 32;  // bit count
  put32(out, 16, bi_bitfields);
  put32(out, 20, static_cast<std::uint32_t>(row * image->height));
  put32(out, 40, 0x00FF0000);
  put32(out, 44, 0x0000FF00);
  put32(out, 48, 0x000000FF);
  put32(out, 52, 0xFF000000);
  put32(out, 56, 0x73524742);  // LCS_sRGB
  put32(out, 108, 4);          // LCS_GM_IMAGES
  for (std::uint32_t y = 0; y < image->height; ++y) {
    const std::uint8_t* in = image->pixels.data() + std::size_t{image->height - 1 - y} * row;
    std::uint8_t* to = out.data() + v5_header + std::size_t{y} * row;
    for (std::size_t x = 0; x < row; x += 4) {
      to[x] = in[x + 2], to[x + 1] = in[x + 1], to[x + 2] = in[x], to[x + 3] = in[x + 3];
    }
  }
  return out;
}

}  // namespace quillmere::platform::windows::images
