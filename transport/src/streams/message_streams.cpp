// The typed stream operations: PeerMessage values over the framing of frame_streams.cpp.
#include <algorithm>
#include <quillmere/protocol/binary_codec.hpp>
#include <quillmere/protocol/copy_frame.hpp>
#include <quillmere/protocol/messages.hpp>
#include <quillmere/transport/streams.hpp>

namespace quillmere::transport::streams {

using transport::TransportError;

asio::awaitable<Result<protocol::messages::PeerMessage>> read_message(
    transport::RecvStream& stream) {
  auto frame = co_await read_frame(stream);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto message = protocol::frame::decode(*frame);
  if (!message) co_return std::unexpected(TransportError::protocol(std::move(message.error())));
  co_return std::move(*message);
}

std::expected<void, protocol::frame::FrameError> MessageBatch::add(
    const protocol::messages::PeerMessage& message) {
  // The prefix, the frame header and the body go into one buffer; the prefix is filled in once
  // the frame's size is known, and nothing is kept when it is over the limit.
  protocol::binary_codec::Writer writer(256);
  const std::uint8_t placeholder[LENGTH_PREFIX_BYTES] = {};
  writer.append(placeholder);
  protocol::frame::encode_into(writer, message);
  std::vector<std::uint8_t> bytes = writer.take();
  const std::size_t frame_size = bytes.size() - LENGTH_PREFIX_BYTES;
  if (frame_size > protocol::frame::MAX_FRAME_BYTES)
    return std::unexpected(protocol::frame::FrameError::encode("frame too large"));
  const auto n = static_cast<std::uint32_t>(frame_size);
  bytes[0] = static_cast<std::uint8_t>(n >> 24);
  bytes[1] = static_cast<std::uint8_t>(n >> 16);
  bytes[2] = static_cast<std::uint8_t>(n >> 8);
  bytes[3] = static_cast<std::uint8_t>(n);
  if (bytes_.empty()) {
    bytes_ = std::move(bytes);
  } else {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  return {};
}

void MessageBatch::append_encoded(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

asio::awaitable<Result<void>> write_batch(transport::SendStream& stream,
                                          const MessageBatch& batch) {
  co_return co_await stream.write_all(batch.bytes());
}

asio::awaitable<Result<void>> write_message(transport::SendStream& stream,
                                            const protocol::messages::PeerMessage& message) {
  MessageBatch batch;
  if (auto added = batch.add(message); !added)
    co_return std::unexpected(TransportError::protocol(std::move(added.error())));
  co_return co_await write_batch(stream, batch);
}

asio::awaitable<Result<void>> send_copy(transport::Connection& connection,
                                        const protocol::messages::PeerMessage& message) {
  const auto* copy = message.get_if<protocol::messages::Copy>();
  if (copy) co_return co_await send_copy(connection, *copy);
  auto frame = protocol::frame::encode(message);
  if (!frame) co_return std::unexpected(TransportError::protocol(std::move(frame.error())));
  co_return co_await send_copy_frame(connection, *frame);
}

asio::awaitable<Result<void>> send_copy(transport::Connection& connection,
                                        const protocol::messages::Copy& copy) {
  // The payloads go to the stream straight from the Copy; the stream takes what its window
  // allows at a time.
  const protocol::copy_frame::CopyFramePieces pieces(copy);
  if (pieces.size() > protocol::frame::MAX_COPY_FRAME_BYTES) {
    co_return std::unexpected(
        TransportError::protocol(protocol::frame::FrameError::encode("Copy too large")));
  }
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  for (auto piece : pieces.pieces()) {
    if (auto written = co_await (*stream)->write_all(piece); !written) co_return written;
  }
  co_return co_await (*stream)->finish();
}

asio::awaitable<Result<protocol::messages::Copy>> read_copy(transport::RecvStream& stream) {
  // Read in pieces, each decoded as it arrives: the Copy is built where it ends up, and no buffer
  // of the whole frame is held beside it. The limit and the failures are those of read_to_end.
  constexpr std::size_t piece = 64 * 1024;
  constexpr std::size_t limit = protocol::frame::MAX_COPY_FRAME_BYTES;
  std::vector<std::uint8_t> buffer(piece);
  protocol::copy_frame::CopyFrameReader reader;
  std::size_t total = 0;
  for (;;) {
    // One byte beyond the limit is asked for, so that an over-long stream is noticed.
    const std::size_t room = std::min(piece, limit - total + 1);
    auto got = co_await stream.read(std::span(buffer).first(room));
    if (!got) {
      auto& e = got.error();
      co_return std::unexpected(TransportError::read_to_end(e.detail(), e.close()));
    }
    if (*got == 0) break;
    total += *got;
    if (total > limit) {
      stream.stop(0);
      co_return std::unexpected(TransportError::read_to_end("stream too long"));
    }
    reader.feed(std::span(buffer).first(*got));
  }
  auto message = reader.finish();
  if (!message) co_return std::unexpected(TransportError::protocol(std::move(message.error())));
  auto* copy = message->get_if<protocol::messages::Copy>();
  if (!copy)
    co_return std::unexpected(TransportError::other("expected a Copy on the clipboard stream"));
  co_return std::move(*copy);
}

}  // namespace quillmere::transport::streams
