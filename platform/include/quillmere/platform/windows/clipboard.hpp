#pragma once
// The Windows clipboard formats: the Copy record read from and written to Unicode text,
// "HTML Format" (CF_HTML), "Rich Text Format", "PNG" and the device-independent bitmaps, with
// the two formats by which an application keeps an entry out of clipboard monitoring and history.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/domain/clipboard.hpp"
#include "quillmere/platform/windows/clipboard_api.hpp"

namespace quillmere::platform::windows {

struct ClipboardError {
  enum class Kind { Unavailable, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string detail;  // for Unavailable

  static ClipboardError unavailable(std::string detail) {
    return {Kind::Unavailable, std::move(detail)};
  }
  static ClipboardError unsupported() { return {Kind::Unsupported, {}}; }
  // "clipboard unavailable: {}" or "unsupported clipboard format"
  std::string text() const;
  bool operator==(const ClipboardError&) const = default;
};

// The clipboard's change counter; none when the system has none.
std::optional<std::uint32_t> clipboard_change_count(ClipboardApi& api);
// None when the clipboard holds nothing this system relays.
[[nodiscard]] std::expected<std::optional<domain::ClipboardCopy>, ClipboardError> read_clipboard(
    ClipboardApi& api);
[[nodiscard]] std::expected<void, ClipboardError> write_clipboard(
    ClipboardApi& api, const domain::ClipboardCopy& copy);
[[nodiscard]] std::expected<void, ClipboardError> clear_clipboard(ClipboardApi& api);

// The text of an operating-system error code as the clipboard failures show it.
std::string os_error_text(ClipboardApi& api, std::uint32_t code);

namespace cf_html {
inline constexpr std::size_t header_size = 105;
// The CF_HTML document for an HTML text.
std::string encode(std::string_view html);
// The HTML a CF_HTML document holds; none when neither of its ranges is usable.
std::optional<std::string> decode(std::string_view document);
}  // namespace cf_html

namespace images {
// Images larger than this are refused, when reading as when writing.
inline constexpr std::size_t decode_limit = 67'108'864;

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 8-bit RGBA, rows top to bottom
};

[[nodiscard]] std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> png);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& image);
// The length of a PNG file: the signature and chunks up to an empty IEND chunk that lies wholly
// inside the data; none when there is no such chunk.
std::optional<std::size_t> png_file_length(std::span<const std::uint8_t> data);
// A bitmap without file header: a BITMAPINFOHEADER, V4 or V5 header, its masks and palette, and
// the rows (bottom-up for a positive height).
[[nodiscard]] std::expected<Rgba, std::string> decode_dib(std::span<const std::uint8_t> dib);
// CF_DIBV5 data, with the fix for 32-bit BI_RGB images that declare an alpha mask.
[[nodiscard]] std::expected<Rgba, std::string> decode_dibv5(std::span<const std::uint8_t> dib);
// The CF_DIBV5 block written beside a PNG.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ClipboardError> dibv5_from_png(
    std::span<const std::uint8_t> png);
}  // namespace images

}  // namespace quillmere::platform::windows
