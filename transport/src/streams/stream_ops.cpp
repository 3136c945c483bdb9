// The stream helpers every implementation shares; they only use the virtual primitives.
#include <algorithm>
#include <quillmere/transport/transport.hpp>

namespace quillmere::transport {

Result<std::size_t> SendStream::try_write(std::span<const std::uint8_t>) { return 0; }

std::optional<Result<std::size_t>> RecvStream::try_read(std::span<std::uint8_t>) {
  return std::nullopt;
}

std::optional<Result<void>> SendStream::try_write_all(std::span<const std::uint8_t>& data) {
  while (!data.empty()) {
    auto taken = try_write(data);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken == 0) return std::nullopt;
    data = data.subspan(std::min(*taken, data.size()));
  }
  return Result<void>{};
}

std::optional<Result<void>> RecvStream::try_read_exact(std::span<std::uint8_t>& buffer) {
  while (!buffer.empty()) {
    auto got = try_read(buffer);
    if (!got) return std::nullopt;
    if (!*got) return std::unexpected(std::move(got->error()));
    if (**got == 0) return std::unexpected(TransportError::other("unexpected EOF on stream"));
    buffer = buffer.subspan(std::min(**got, buffer.size()));
  }
  return Result<void>{};
}

asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto written = co_await write(data);
    if (!written) co_return std::unexpected(std::move(written.error()));
    data = data.subspan(std::min(*written, data.size()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = co_await read(buffer);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return std::unexpected(TransportError::other("unexpected EOF on stream"));
    buffer = buffer.subspan(std::min(*got, buffer.size()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  constexpr std::size_t chunk = 64 * 1024;
  std::vector<std::uint8_t> out;
  for (;;) {
    // Ask for one byte beyond the limit so that an over-long stream is noticed without
    // holding more than limit + 1 bytes (written so that a limit of SIZE_MAX cannot wrap).
    const std::size_t left = limit - out.size();
    const std::size_t room = left >= chunk ? chunk : left + 1;
    const std::size_t filled = out.size();
    out.resize(filled + room);
    auto got = co_await read(std::span(out).subspan(filled, room));
    if (!got) {
      auto& e = got.error();
      co_return std::unexpected(TransportError::read_to_end(e.detail(), e.close()));
    }
    out.resize(filled + *got);
    if (*got == 0) co_return out;
    if (out.size() > limit) {
      // Stopped, so that the peer stops sending what will never be read.
      stop(0);
      co_return std::unexpected(TransportError::read_to_end("stream too long"));
    }
  }
}

}  // namespace quillmere::transport
