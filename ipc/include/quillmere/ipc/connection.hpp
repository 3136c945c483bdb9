#pragma once
// The service's side of one pipe connection's frames: the reader of request frames and the writer
// task that alone writes the connection's replies and events.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/ipc/codec.hpp"

namespace quillmere::ipc::connection {

// The client closed the pipe (also in the middle of a frame); nothing to report.
struct PeerGone {
  bool operator==(const PeerGone&) const = default;
};

// One frame read: the request frame, the peer gone, or a frame failure.
using FrameRead = std::variant<RequestFrame, PeerGone, codec::CodecError>;

namespace detail {

// The body buffer starts at this size and doubles as bytes arrive, up to the announced length:
// a client that announces a large frame and sends nothing holds no more than this.
inline constexpr std::size_t first_body_chunk = 16 * 1024;

inline FrameRead failed(std::error_code ec) {
  auto error = codec::CodecError::io_error(ec);
  if (codec::is_disconnect(error)) return PeerGone{};
  return error;
}

FrameRead decode_body(std::string_view body);

}  // namespace detail

// Reads one frame from the connection's read half. A body announced above the limit is refused
// with FrameTooLarge before any of it is read.
template <class ReadStream>
asio::awaitable<FrameRead> read_frame(ReadStream& stream) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  std::uint8_t prefix[codec::length_prefix_len];
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), token);
  if (ec) co_return detail::failed(ec);
  const std::uint32_t length = codec::announced_length(prefix);
  if (length > codec::max_frame_len) co_return codec::CodecError::frame_too_large();
  std::string body;
  std::size_t filled = 0;
  while (filled < length) {
    if (filled == body.size()) {
      body.resize(
          std::min<std::size_t>(length, std::max(body.size() * 2, detail::first_body_chunk)));
    }
    auto [read_ec, got] = co_await stream.async_read_some(
        asio::buffer(body.data() + filled, body.size() - filled), token);
    if (read_ec) co_return detail::failed(read_ec);
    filled += got;
  }
  co_return detail::decode_body(body);
}

namespace detail {
// The bytes of a frame for the pipe. A reply too large for a frame is answered with an Error
// instead, so the client still gets one answer for its id; an event too large is dropped. Both
// are logged. None only when even the stand-in cannot be written.
std::optional<std::vector<std::uint8_t>> frame_bytes(const NodeFrame& frame);
}  // namespace detail

// The connection's writer: writes each frame of the channel whole, in one write of its length
// prefix and body, until the channel is closed and drained or a write fails. It then drops the
// channel's receiving end, so later sends fail; the connection task ends with it.
template <class WriteStream>
asio::awaitable<void> run_writer(WriteStream& stream, base::async::Receiver<NodeFrame> frames) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto next = co_await frames.recv();
    if (!next) co_return;
    auto bytes = detail::frame_bytes(*next);
    if (!bytes) continue;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*bytes), token);
    if (ec) co_return;
  }
}

}  // namespace quillmere::ipc::connection
