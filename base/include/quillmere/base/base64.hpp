#pragma once
// Base64 with the standard alphabet of RFC 4648 (A-Z, a-z, 0-9, "+", "/") and "=" padding to a
// multiple of four characters, without line breaks. Decoding is strict: only the canonical text of
// some byte string is accepted (exact padding, zero unused bits, nothing else in the text).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::base::base64 {

// The length of the text for n bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the text of the bytes.
void encode_to(std::string& out, std::span<const std::uint8_t> bytes);
std::string encode(std::span<const std::uint8_t> bytes);

enum class DecodeError : std::uint8_t {
  Length,        // not a multiple of four characters
  Character,     // a character outside the alphabet, or "=" before the end
  Padding,       // more than two "="
  TrailingBits,  // the last character carries bits beyond the data
};
std::string_view text(DecodeError error);

// Replaces `out` with the bytes of the text.
[[nodiscard]] std::expected<void, DecodeError> decode_to(std::vector<std::uint8_t>& out,
                                                         std::string_view text);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace quillmere::base::base64
