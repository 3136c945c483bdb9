#include "quillmere/ipc/codec.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cstring>

#include "quillmere/base/json_write.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/ipc/connection.hpp"

namespace quillmere::ipc {

namespace {
constexpr std::string_view target = "quillmere_core::ipc::server::connection";
}

namespace codec {

std::string text(const CodecError& error) {
  switch (error.kind) {
    case CodecError::Kind::FrameTooLarge:
      return "frame too large";
    case CodecError::Kind::Io:
      return fmt::format("io: {}", error.io.message());
    case CodecError::Kind::Json:
      return fmt::format("json: {}", error.json.text());
  }
  return "frame too large";
}

bool is_disconnect(const CodecError& error) {
  if (error.kind != CodecError::Kind::Io) return false;
  const std::error_code& ec = error.io;
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == std::errc::connection_reset ||
         ec == std::errc::broken_pipe;
}

std::expected<std::vector<std::uint8_t>, CodecError> encode_frame(const NodeFrame& frame) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
  write_json(w, frame);
  const std::string body = w.take();
  if (body.size() > max_frame_len) return std::unexpected(CodecError::frame_too_large());
  std::vector<std::uint8_t> bytes(length_prefix_len + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[2] = static_cast<std::uint8_t>(n >> 16);
  bytes[3] = static_cast<std::uint8_t>(n >> 24);
  std::memcpy(bytes.data() + length_prefix_len, body.data(), body.size());
  return bytes;
}

std::uint32_t announced_length(const std::uint8_t (&prefix)[length_prefix_len]) {
  return std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 | std::uint32_t{prefix[2]} << 16 |
         std::uint32_t{prefix[3]} << 24;
}

}  // namespace codec

namespace connection::detail {

std::optional<std::vector<std::uint8_t>> frame_bytes(const NodeFrame& frame) {
  auto bytes = codec::encode_frame(frame);
  if (bytes) return std::move(*bytes);
  const auto* reply = std::get_if<ReplyFrame>(&frame.frame);
  if (reply == nullptr) {
    base::log::warn(target, "an event too large for the pipe was dropped",
                    {base::log::field("error", bytes.error())});
    return std::nullopt;
  }
  base::log::warn(target, "a reply too large for the pipe was answered with an error",
                  {base::log::field("id", reply->id), base::log::field("error", bytes.error())});
  auto stand_in = codec::encode_frame(NodeFrame::reply(
      reply->id, payload::Error{{IpcFailureCode::other, "The reply is too large for the pipe"}}));
  if (!stand_in) return std::nullopt;
  return std::move(*stand_in);
}

FrameRead decode_body(std::string_view body) {
  auto frame = RequestFrame::from_json(body);
  if (!frame) return codec::CodecError::json_error(std::move(frame).error());
  return std::move(*frame);
}

}  // namespace connection::detail

}  // namespace quillmere::ipc
