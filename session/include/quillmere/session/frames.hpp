#pragma once
// Frames of the session desktop link: a 4-byte little-endian payload length, then the payload, one
// envelope in the compact binary form. The service writes RequestEnvelopes and reads
// ReplyEnvelopes; the helper does the opposite. The four frame functions work on blocking byte
// streams and keep no state between frames; a stream that failed once is not read again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/session/messages.hpp"

namespace quillmere::session::link {

// The largest payload, inclusive.
inline constexpr std::size_t max_frame_bytes = 4'194'304;
inline constexpr std::string_view frame_too_large = "session desktop frame too large";

enum class IoErrorKind : std::uint8_t {
  UnexpectedEnd,  // the stream ended before the bytes asked for
  InvalidData,    // the payload did not decode (`codec` says why)
  Other,          // a frame too large, or an envelope that could not be encoded
  Stream,         // the stream's own read, write or flush failure
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  std::optional<LinkCodecError> codec;
  // True when the failure came before any byte of the frame was written: the stream is as it
  // was, and the next frame may still be written.
  bool nothing_written = false;

  static IoError unexpected_end();
  static IoError stream(std::string message);

  // The message, with the codec failure where there is one: "invalid session desktop frame: bad
  // varint".
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

// A blocking byte stream to read from.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Fills all of `out`, or fails (UnexpectedEnd when the stream ends first).
  [[nodiscard]] virtual IoResult<> read_exact(std::span<std::uint8_t> out) = 0;
};

// A blocking byte stream to write to.
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  [[nodiscard]] virtual IoResult<> write_all(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual IoResult<> flush() = 0;
};

// Service side.
[[nodiscard]] IoResult<> write_service_frame(ByteOutput& out, const RequestEnvelope& envelope);
[[nodiscard]] IoResult<ReplyEnvelope> read_helper_frame(ByteInput& in);
// Helper side.
[[nodiscard]] IoResult<RequestEnvelope> read_service_frame(ByteInput& in);
[[nodiscard]] IoResult<> write_helper_frame(ByteOutput& out, const ReplyEnvelope& envelope);

// The payload of one frame, decoded as it is read (the decoders alone, without a stream).
[[nodiscard]] std::expected<RequestEnvelope, LinkCodecError> decode_request_payload(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<ReplyEnvelope, LinkCodecError> decode_reply_payload(
    std::span<const std::uint8_t> payload);

}  // namespace quillmere::session::link
