#include "quillmere/session/frames.hpp"

#include <array>
#include <vector>

#include "quillmere/protocol/binary_codec.hpp"

namespace quillmere::session::link {

IoError IoError::unexpected_end() {
  return {IoErrorKind::UnexpectedEnd, "the session desktop stream ended", std::nullopt, false};
}

IoError IoError::stream(std::string message) {
  return {IoErrorKind::Stream, std::move(message), std::nullopt, false};
}

std::string IoError::text() const {
  if (!codec) return message;
  return message + ": " + std::string(session::text(*codec));
}

namespace {

constexpr std::size_t length_bytes = 4;

IoError too_large(bool nothing_written) {
  return {IoErrorKind::Other, std::string(frame_too_large), std::nullopt, nothing_written};
}

// The length and the payload go out in one write, then the stream is flushed. Nothing is written
// when the envelope cannot be encoded or is too large.
template <class Envelope>
IoResult<> write_frame(ByteOutput& out, const Envelope& envelope) {
  protocol::binary_codec::Writer w;
  for (std::size_t i = 0; i < length_bytes; ++i) w.put(0);
  if (auto ok = encode(w, envelope); !ok) {
    return std::unexpected(IoError{IoErrorKind::Other, "could not encode the session desktop frame",
                                   ok.error(), true});
  }
  std::vector<std::uint8_t> frame = w.take();
  const std::size_t payload = frame.size() - length_bytes;
  if (payload > max_frame_bytes) return std::unexpected(too_large(true));
  for (std::size_t i = 0; i < length_bytes; ++i) {
    frame[i] = static_cast<std::uint8_t>(payload >> (8 * i));
  }
  if (auto ok = out.write_all(frame); !ok) return ok;
  return out.flush();
}

// The payload is read whole into a buffer of the announced length, which the limit bounds, and
// decoded from its start; what follows the envelope is not examined.
template <class Envelope, class Decode>
IoResult<Envelope> read_frame(ByteInput& in, Decode decode) {
  std::array<std::uint8_t, length_bytes> head{};
  if (auto ok = in.read_exact(head); !ok) return std::unexpected(ok.error());
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < length_bytes; ++i) length |= std::uint32_t{head[i]} << (8 * i);
  if (length > max_frame_bytes) return std::unexpected(too_large(false));
  std::vector<std::uint8_t> payload(length);
  if (auto ok = in.read_exact(payload); !ok) return std::unexpected(ok.error());
  auto envelope = decode(payload);
  if (!envelope) {
    return std::unexpected(IoError{IoErrorKind::InvalidData, "invalid session desktop frame",
                                   envelope.error(), false});
  }
  return std::move(*envelope);
}

}  // namespace

std::expected<RequestEnvelope, LinkCodecError> decode_request_payload(
    std::span<const std::uint8_t> payload) {
  protocol::binary_codec::Reader r(payload);
  return decode_request(r);
}
std::expected<ReplyEnvelope, LinkCodecError> decode_reply_payload(
    std::span<const std::uint8_t> payload) {
  protocol::binary_codec::Reader r(payload);
  return decode_reply(r);
}

IoResult<> write_service_frame(ByteOutput& out, const RequestEnvelope& envelope) {
  return write_frame(out, envelope);
}
IoResult<ReplyEnvelope> read_helper_frame(ByteInput& in) {
  return read_frame<ReplyEnvelope>(in, decode_reply_payload);
}
IoResult<RequestEnvelope> read_service_frame(ByteInput& in) {
  return read_frame<RequestEnvelope>(in, decode_request_payload);
}
IoResult<> write_helper_frame(ByteOutput& out, const ReplyEnvelope& envelope) {
  return write_frame(out, envelope);
}

}  // namespace quillmere::session::link
