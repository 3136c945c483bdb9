#pragma once
// Mesh frames: the magic "QLMR", the protocol version byte and one message body in the compact
// binary encoding. A frame carries no length of its own; on link and join streams each frame is
// preceded by a 4-byte big-endian length (see quillmere/transport/streams.hpp), on a Copy stream
// the end of the stream delimits it. docs/mesh-frames.md describes the wire form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::protocol::binary_codec {
class Writer;
}
namespace quillmere::protocol::messages {
struct PeerMessage;
}

namespace quillmere::protocol::frame {

inline constexpr std::array<std::uint8_t, 4> MAGIC{0x51, 0x4C, 0x4D, 0x52};  // "QLMR"
inline constexpr std::uint8_t PROTOCOL_VERSION = 21;
inline constexpr std::size_t HEADER_BYTES = 5;
// Largest frame accepted or sent behind a length prefix.
inline constexpr std::size_t MAX_FRAME_BYTES = 1'048'576;
// Largest frame on a Copy stream: 32 MiB of Copy plus 64 KiB for the message around it.
inline constexpr std::size_t MAX_COPY_FRAME_BYTES = 33'619'968;

enum class FrameErrorKind : std::uint8_t {
  Truncated,
  BadMagic,
  UnsupportedVersion,
  Decode,
  Encode
};

// The frame codec's failure. `version` is meaningful for UnsupportedVersion only, `detail` for
// Decode and Encode only.
struct FrameError {
  FrameErrorKind kind = FrameErrorKind::Truncated;
  std::uint8_t version = 0;
  std::string detail;

  static FrameError truncated() { return {FrameErrorKind::Truncated, 0, {}}; }
  static FrameError bad_magic() { return {FrameErrorKind::BadMagic, 0, {}}; }
  static FrameError unsupported_version(std::uint8_t v) {
    return {FrameErrorKind::UnsupportedVersion, v, {}};
  }
  static FrameError decode(std::string text) {
    return {FrameErrorKind::Decode, 0, std::move(text)};
  }
  static FrameError encode(std::string text) {
    return {FrameErrorKind::Encode, 0, std::move(text)};
  }

  // "frame too short", "invalid magic", "unsupported protocol version 20", "decode failed: …",
  // "encode failed: …".
  std::string text() const;
  // The debug form: Truncated, BadMagic, UnsupportedVersion(20), Decode("…"), Encode("…").
  std::string debug() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The frame of one message: "QLMR", 21, the message in the compact binary encoding. The message
// encoder cannot fail for any message kind, so neither does this in practice; the Encode failure is
// kept for callers that match on it.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FrameError> encode(
    const messages::PeerMessage& message);
// Appends the frame of `message` to `writer` without an intermediate buffer (the stream writer puts
// its length prefix in front of it this way).
void encode_into(binary_codec::Writer& writer, const messages::PeerMessage& message);

// Decodes one whole frame: Truncated (4 bytes or fewer), BadMagic, UnsupportedVersion, then the
// message; a body that does not decode is Decode with the decoder's text. Bytes after the message
// are ignored.
[[nodiscard]] std::expected<messages::PeerMessage, FrameError> decode(
    std::span<const std::uint8_t> frame);

// Wraps an encoded message body into a frame (one allocation of body + 5 bytes).
std::vector<std::uint8_t> wrap_body(std::span<const std::uint8_t> body);

// Checks the frame header in the order truncated, magic, version and returns the body (everything
// after the 5 header bytes; may be empty, which the message decoder then refuses).
[[nodiscard]] std::expected<std::span<const std::uint8_t>, FrameError> frame_body(
    std::span<const std::uint8_t> frame);

}  // namespace quillmere::protocol::frame
