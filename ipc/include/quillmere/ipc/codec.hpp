#pragma once
// The pipe's frames: a 4-byte little-endian body length, then one JSON document of at most
// 4,194,304 bytes. No magic, version or checksum; frames follow each other back to back.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/ipc/requests.hpp"
#include "quillmere/ipc/responses.hpp"

namespace quillmere::ipc::codec {

// The largest body a frame may announce, in both directions.
inline constexpr std::uint32_t max_frame_len = 4'194'304;
inline constexpr std::size_t length_prefix_len = 4;

// A failure of the frame codec.
struct CodecError {
  enum class Kind : std::uint8_t {
    FrameTooLarge,  // "frame too large"
    Io,             // "io: {}" with the I/O error's text
    Json,           // "json: {}" with the JSON reader's failure
  };
  Kind kind = Kind::FrameTooLarge;
  std::error_code io;
  base::json::ReadError json;

  static CodecError frame_too_large() { return {Kind::FrameTooLarge, {}, {}}; }
  static CodecError io_error(std::error_code ec) { return {Kind::Io, ec, {}}; }
  static CodecError json_error(base::json::ReadError e) { return {Kind::Json, {}, std::move(e)}; }

  friend bool operator==(const CodecError&, const CodecError&) = default;
};
std::string text(const CodecError& error);

// True exactly for an I/O error that means the peer went away: the connection reset, a broken
// pipe, or the stream ending (also in the middle of a frame).
bool is_disconnect(const CodecError& error);

// The length prefix and the compact JSON body in one buffer; FrameTooLarge when the body passes
// the limit.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> encode_frame(
    const NodeFrame& frame);

// The body length a prefix announces.
std::uint32_t announced_length(const std::uint8_t (&prefix)[length_prefix_len]);

}  // namespace quillmere::ipc::codec
