#include "quillmere/session/messages.hpp"

#include <limits>

#include "quillmere/base/debug_text.hpp"
#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/layout_codec.hpp"
#include "quillmere/protocol/portal_codec.hpp"

namespace quillmere::session {

std::string_view kind_name(const SessionRequest& request) {
  return base::record::variant_names<SessionRequest>[request.index()];
}

std::string debug_text(const SessionReply& reply) { return base::debug::text(reply); }
std::string debug_text(const SessionRequest& request) { return base::debug::text(request); }

base::clock::TimePoint captured_at(base::clock::TimePoint now, std::uint64_t age_us) {
  // The clock's count is nanoseconds since its origin; an age longer than that cannot be taken.
  const auto since_origin = now.time_since_epoch();
  constexpr std::uint64_t max_us =
      static_cast<std::uint64_t>(std::numeric_limits<base::clock::Duration::rep>::max()) / 1000;
  if (age_us > max_us) return now;
  const auto age = std::chrono::microseconds(static_cast<std::int64_t>(age_us));
  if (age > since_origin) return now;
  return now - std::chrono::duration_cast<base::clock::Duration>(age);
}

std::string_view text(LinkCodecError error) {
  switch (error) {
    case LinkCodecError::UnexpectedEnd:
      return "the message ended early";
    case LinkCodecError::BadVarint:
      return "bad varint";
    case LinkCodecError::BadBool:
      return "bad boolean";
    case LinkCodecError::BadUtf8:
      return "text is not valid UTF-8";
    case LinkCodecError::BadOptionTag:
      return "bad option tag";
    case LinkCodecError::UnknownVariant:
      return "unknown variant";
    case LinkCodecError::EncodeFailed:
      return "the message could not be encoded";
  }
  return "unknown codec failure";
}

std::string_view name(LinkCodecError error) {
  switch (error) {
    case LinkCodecError::UnexpectedEnd:
      return "UnexpectedEnd";
    case LinkCodecError::BadVarint:
      return "BadVarint";
    case LinkCodecError::BadBool:
      return "BadBool";
    case LinkCodecError::BadUtf8:
      return "BadUtf8";
    case LinkCodecError::BadOptionTag:
      return "BadOptionTag";
    case LinkCodecError::UnknownVariant:
      return "UnknownVariant";
    case LinkCodecError::EncodeFailed:
      return "EncodeFailed";
  }
  return "Unknown";
}

LinkCodecError codec_error(protocol::binary_codec::BinaryError error) {
  using protocol::binary_codec::BinaryError;
  switch (error) {
    case BinaryError::UnexpectedEnd:
      return LinkCodecError::UnexpectedEnd;
    case BinaryError::BadVarint:
      return LinkCodecError::BadVarint;
    case BinaryError::BadBool:
      return LinkCodecError::BadBool;
    case BinaryError::BadUtf8:
      return LinkCodecError::BadUtf8;
    case BinaryError::BadOption:
      return LinkCodecError::BadOptionTag;
    case BinaryError::Invalid:
      return LinkCodecError::UnknownVariant;
    case BinaryError::BufferFull:
      return LinkCodecError::EncodeFailed;
  }
  return LinkCodecError::EncodeFailed;
}

namespace {

template <class Envelope>
std::expected<Envelope, LinkCodecError> decode_envelope(protocol::binary_codec::Reader& in) {
  Envelope envelope;
  if (auto ok = protocol::binary_codec::read_value(in, envelope); !ok) {
    return std::unexpected(codec_error(ok.error()));
  }
  return envelope;
}

}  // namespace

// The growable buffer always takes the envelope.
std::expected<void, LinkCodecError> encode(protocol::binary_codec::Writer& out,
                                           const RequestEnvelope& envelope) {
  protocol::binary_codec::write_value(out, envelope);
  return {};
}
std::expected<void, LinkCodecError> encode(protocol::binary_codec::Writer& out,
                                           const ReplyEnvelope& envelope) {
  protocol::binary_codec::write_value(out, envelope);
  return {};
}

std::expected<RequestEnvelope, LinkCodecError> decode_request(protocol::binary_codec::Reader& in) {
  return decode_envelope<RequestEnvelope>(in);
}
std::expected<ReplyEnvelope, LinkCodecError> decode_reply(protocol::binary_codec::Reader& in) {
  return decode_envelope<ReplyEnvelope>(in);
}

}  // namespace quillmere::session
