#include "quillmere/base/base64.hpp"

#include <array>

namespace quillmere::base::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t invalid = 0xFFFF'FFFFu;

// Each character's 6 bits, or all bits set for a character outside the alphabet (so that one OR
// over a group tells whether any of its characters was bad).
constexpr std::array<std::uint32_t, 256> values = [] {
  std::array<std::uint32_t, 256> t{};
  t.fill(invalid);
  for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}();

std::uint32_t value(char c) { return values[static_cast<unsigned char>(c)]; }

}  // namespace

void encode_to(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(bytes.size()));
  char* p = out.data() + start;
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, in += 3, p += 4) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    p[0] = alphabet[v >> 18];
    p[1] = alphabet[(v >> 12) & 63];
    p[2] = alphabet[(v >> 6) & 63];
    p[3] = alphabet[v & 63];
  }
  if (n == 0) return;
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
  p[0] = alphabet[v >> 18];
  p[1] = alphabet[(v >> 12) & 63];
  p[2] = n == 2 ? alphabet[(v >> 6) & 63] : '=';
  p[3] = '=';
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_to(out, bytes);
  return out;
}

std::string_view text(DecodeError error) {
  switch (error) {
    case DecodeError::Length:
      return "base64 text length is not a multiple of four";
    case DecodeError::Character:
      return "invalid base64 character";
    case DecodeError::Padding:
      return "invalid base64 padding";
    case DecodeError::TrailingBits:
      return "base64 text has non-zero trailing bits";
  }
  return "invalid base64";
}

std::expected<void, DecodeError> decode_to(std::vector<std::uint8_t>& out, std::string_view text) {
  out.clear();
  if (text.size() % 4 != 0) return std::unexpected(DecodeError::Length);
  if (text.empty()) return {};
  // The last group may hold one or two "="; every other group is four alphabet characters.
  const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
  if (padding == 2 && text[text.size() - 3] == '=') return std::unexpected(DecodeError::Padding);
  const std::size_t full_groups = text.size() / 4 - (padding > 0 ? 1 : 0);
  out.resize(full_groups * 3 + (padding > 0 ? 3 - padding : 0));

  const char* in = text.data();
  std::uint8_t* o = out.data();
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < full_groups; ++g, in += 4, o += 3) {
    const std::uint32_t v =
        value(in[0]) << 18 | value(in[1]) << 12 | value(in[2]) << 6 | value(in[3]);
    bad |= value(in[0]) | value(in[1]) | value(in[2]) | value(in[3]);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (bad & ~std::uint32_t{63}) {
    out.clear();
    return std::unexpected(DecodeError::Character);
  }
  if (padding == 0) return {};

  const std::uint32_t a = value(in[0]);
  const std::uint32_t b = value(in[1]);
  const std::uint32_t c = padding == 1 ? value(in[2]) : 0;
  if ((a | b | c) & ~std::uint32_t{63}) {
    out.clear();
    return std::unexpected(DecodeError::Character);
  }
  // With two "=" the second character keeps 2 bits of data, with one "=" the third keeps 4.
  if ((padding == 2 ? b & 0x0F : c & 0x03) != 0) {
    out.clear();
    return std::unexpected(DecodeError::TrailingBits);
  }
  o[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
  if (padding == 1) o[1] = static_cast<std::uint8_t>((b & 0x0F) << 4 | c >> 2);
  return {};
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto ok = decode_to(out, text); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace quillmere::base::base64
