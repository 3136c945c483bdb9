// The typed stream operations: PeerMessage values over the framing of frame_streams.cpp.
#include <quillmere/protocol/binary_codec.hpp>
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
  auto frame = protocol::frame::encode(message);
  if (!frame) co_return std::unexpected(TransportError::protocol(std::move(frame.error())));
  co_return co_await send_copy_frame(connection, *frame);
}

asio::awaitable<Result<protocol::messages::Copy>> read_copy(transport::RecvStream& stream) {
  auto frame = co_await read_copy_frame(stream);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto message = protocol::frame::decode(*frame);
  if (!message) co_return std::unexpected(TransportError::protocol(std::move(message.error())));
  auto* copy = message->get_if<protocol::messages::Copy>();
  if (!copy)
    co_return std::unexpected(TransportError::other("expected a Copy on the clipboard stream"));
  co_return std::move(*copy);
}

}  // namespace quillmere::transport::streams
