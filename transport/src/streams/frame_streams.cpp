#include <algorithm>
#include <quillmere/transport/streams.hpp>

namespace quillmere::transport::streams {

using transport::TransportError;

std::expected<std::vector<std::uint8_t>, protocol::frame::FrameError> length_prefixed(
    std::span<const std::uint8_t> frame) {
  if (frame.size() > protocol::frame::MAX_FRAME_BYTES)
    return std::unexpected(protocol::frame::FrameError::encode("frame too large"));
  const auto n = static_cast<std::uint32_t>(frame.size());
  std::vector<std::uint8_t> out(LENGTH_PREFIX_BYTES + frame.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(frame.begin(), frame.end(), out.begin() + LENGTH_PREFIX_BYTES);
  return out;
}

asio::awaitable<Result<void>> read_exact(transport::RecvStream& stream,
                                         std::span<std::uint8_t> buffer) {
  co_return co_await stream.read_exact(buffer);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(transport::RecvStream& stream) {
  std::uint8_t prefix[LENGTH_PREFIX_BYTES];
  if (auto got = co_await stream.read_exact(prefix); !got)
    co_return std::unexpected(std::move(got.error()));
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  // The peer chooses the length: check it before allocating anything for it.
  if (n > protocol::frame::MAX_FRAME_BYTES) {
    co_return std::unexpected(
        TransportError::protocol(protocol::frame::FrameError::decode("frame too large")));
  }
  std::vector<std::uint8_t> frame(n);
  // A frame's body has usually arrived with its prefix: taken at once, it costs no wait.
  std::span<std::uint8_t> rest(frame);
  auto got = stream.try_read_exact(rest);
  if (!got) {
    auto reading = stream.read_exact(rest);
    auto read = co_await std::move(reading);
    got = std::move(read);
  }
  if (!*got) co_return std::unexpected(std::move(got->error()));
  co_return frame;
}

asio::awaitable<Result<void>> write_frame(transport::SendStream& stream,
                                          std::span<const std::uint8_t> frame) {
  auto prefixed = length_prefixed(frame);
  if (!prefixed) co_return std::unexpected(TransportError::protocol(std::move(prefixed.error())));
  // A stream with room takes the frame at once, without a wait.
  std::span<const std::uint8_t> rest(*prefixed);
  if (auto done = stream.try_write_all(rest)) co_return std::move(*done);
  co_return co_await stream.write_all(rest);
}

asio::awaitable<Result<void>> send_copy_frame(transport::Connection& connection,
                                              std::span<const std::uint8_t> frame) {
  if (frame.size() > protocol::frame::MAX_COPY_FRAME_BYTES) {
    co_return std::unexpected(
        TransportError::protocol(protocol::frame::FrameError::encode("Copy too large")));
  }
  // A stream of its own, whose end marks the frame's end (no prefix): a Copy of many megabytes
  // then never holds back the messages of the link's stream.
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (auto written = co_await (*stream)->write_all(frame); !written) co_return written;
  co_return co_await (*stream)->finish();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_copy_frame(transport::RecvStream& stream) {
  co_return co_await stream.read_to_end(protocol::frame::MAX_COPY_FRAME_BYTES);
}

}  // namespace quillmere::transport::streams
