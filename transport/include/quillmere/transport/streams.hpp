#pragma once
// Framed Mesh messages over transport streams.
//
// Link and join streams carry length-prefixed frames in both directions: a 4-byte big-endian
// length N (at most 1,048,576), then the N-byte frame. A Copy travels alone on a unidirectional
// stream of its own as one frame without a prefix, at most 33,619,968 bytes, delimited by the end
// of the stream. None of these functions keeps state; each borrows its stream for one call, so a
// stream carries any number of frames, each read or write awaited before the next.
//
// Every failure of a read leaves the stream unusable for framing: callers treat it as the end of
// that stream.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <quillmere/protocol/frame.hpp>
#include <quillmere/protocol/messages_fwd.hpp>
#include <quillmere/transport/transport.hpp>
#include <span>
#include <vector>

namespace quillmere::transport::streams {

using transport::Result;

inline constexpr std::size_t LENGTH_PREFIX_BYTES = 4;

// The 4-byte big-endian length followed by the frame; a frame over MAX_FRAME_BYTES fails with
// Encode "frame too large".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, protocol::frame::FrameError> length_prefixed(
    std::span<const std::uint8_t> frame);

// Fills the whole buffer; the end of the stream first fails with kind Other "unexpected EOF on
// stream", a read failure with kind Read.
asio::awaitable<Result<void>> read_exact(transport::RecvStream& stream,
                                         std::span<std::uint8_t> buffer);

// Reads one length-prefixed frame. A length over MAX_FRAME_BYTES fails with kind Protocol carrying
// Decode "frame too large" before anything else is read or allocated.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(transport::RecvStream& stream);
// Prefixes `frame` with its length and writes both as one buffer; nothing is written when the
// frame is too large.
asio::awaitable<Result<void>> write_frame(transport::SendStream& stream,
                                          std::span<const std::uint8_t> frame);

// read_frame, then frame::decode; a frame error becomes kind Protocol.
asio::awaitable<Result<protocol::messages::PeerMessage>> read_message(
    transport::RecvStream& stream);
// frame::encode, then write_frame. Does not finish the stream.
asio::awaitable<Result<void>> write_message(transport::SendStream& stream,
                                            const protocol::messages::PeerMessage& message);

// Messages gathered for one stream write: consecutive length-prefixed frames, the same bytes as
// writing each with write_message, so that a busy writer does not pay one stream write per
// message.
class MessageBatch {
 public:
  // Appends the message's frame; a frame over MAX_FRAME_BYTES fails with Encode "frame too large"
  // and leaves the batch as it was.
  [[nodiscard]] std::expected<void, protocol::frame::FrameError> add(
      const protocol::messages::PeerMessage& message);

  // Appends bytes that are already frames, or the rest of one whose start went out before.
  void append_encoded(std::span<const std::uint8_t> bytes);

  bool empty() const { return bytes_.empty(); }
  // The bytes gathered so far.
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Writes the whole batch as one buffer. Does not finish the stream.
asio::awaitable<Result<void>> write_batch(transport::SendStream& stream, const MessageBatch& batch);

// Sends one Copy frame on a new unidirectional stream of `connection` and finishes the stream. A
// frame over MAX_COPY_FRAME_BYTES is not sent and fails with kind Protocol carrying Encode
// "Copy too large".
asio::awaitable<Result<void>> send_copy_frame(transport::Connection& connection,
                                              std::span<const std::uint8_t> frame);
// `message` is the Copy to send (kind 7). Its frame is written a piece at a time, the payloads
// straight from `message`, which no whole frame is built beside.
asio::awaitable<Result<void>> send_copy(transport::Connection& connection,
                                        const protocol::messages::PeerMessage& message);
asio::awaitable<Result<void>> send_copy(transport::Connection& connection,
                                        const protocol::messages::Copy& copy);

// Reads an accepted Copy stream to its end (at most MAX_COPY_FRAME_BYTES; more, or a failure of
// the stream, fails with kind ReadToEnd) and returns the frame.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_copy_frame(transport::RecvStream& stream);
// Reads a Copy stream as read_copy_frame and frame::decode would, with the same failures, but
// decodes each piece as it arrives, so that no buffer of the whole frame is held; a message of
// another kind fails with kind Other "expected a Copy on the clipboard stream".
asio::awaitable<Result<protocol::messages::Copy>> read_copy(transport::RecvStream& stream);

}  // namespace quillmere::transport::streams
