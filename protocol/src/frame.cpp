#include <fmt/format.h>

#include <algorithm>
#include <quillmere/protocol/binary_codec.hpp>
#include <quillmere/protocol/frame.hpp>
#include <quillmere/protocol/messages.hpp>

namespace quillmere::protocol::frame {

std::string FrameError::text() const {
  switch (kind) {
    case FrameErrorKind::Truncated:
      return "frame too short";
    case FrameErrorKind::BadMagic:
      return "invalid magic";
    case FrameErrorKind::UnsupportedVersion:
      return fmt::format("unsupported protocol version {}", version);
    case FrameErrorKind::Decode:
      return "decode failed: " + detail;
    case FrameErrorKind::Encode:
      return "encode failed: " + detail;
  }
  return "frame error";
}

std::string FrameError::debug() const {
  switch (kind) {
    case FrameErrorKind::Truncated:
      return "Truncated";
    case FrameErrorKind::BadMagic:
      return "BadMagic";
    case FrameErrorKind::UnsupportedVersion:
      return fmt::format("UnsupportedVersion({})", version);
    case FrameErrorKind::Decode:
      return fmt::format("Decode({:?})", detail);
    case FrameErrorKind::Encode:
      return fmt::format("Encode({:?})", detail);
  }
  return "FrameError";
}

std::vector<std::uint8_t> wrap_body(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(HEADER_BYTES + body.size());
  std::copy(MAGIC.begin(), MAGIC.end(), out.begin());
  out[4] = PROTOCOL_VERSION;
  std::copy(body.begin(), body.end(), out.begin() + HEADER_BYTES);
  return out;
}

std::expected<std::span<const std::uint8_t>, FrameError> frame_body(
    std::span<const std::uint8_t> frame) {
  if (frame.size() < HEADER_BYTES) return std::unexpected(FrameError::truncated());
  if (!std::equal(MAGIC.begin(), MAGIC.end(), frame.begin()))
    return std::unexpected(FrameError::bad_magic());
  if (frame[4] != PROTOCOL_VERSION)
    return std::unexpected(FrameError::unsupported_version(frame[4]));
  return frame.subspan(HEADER_BYTES);
}

void encode_into(binary_codec::Writer& writer, const messages::PeerMessage& message) {
  writer.append(MAGIC);
  writer.put(PROTOCOL_VERSION);
  message.encode(writer);
}

std::expected<std::vector<std::uint8_t>, FrameError> encode(const messages::PeerMessage& message) {
  binary_codec::Writer writer(256);
  encode_into(writer, message);
  return writer.take();
}

std::expected<messages::PeerMessage, FrameError> decode(std::span<const std::uint8_t> frame) {
  auto body = frame_body(frame);
  if (!body) return std::unexpected(std::move(body.error()));
  auto message = messages::PeerMessage::decode(*body);
  if (!message)
    return std::unexpected(FrameError::decode(std::string(binary_codec::text(message.error()))));
  return std::move(*message);
}

}  // namespace quillmere::protocol::frame
