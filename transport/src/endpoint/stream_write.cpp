// Writing to a stream: buffering the application's bytes until the peer acknowledges them,
// finishing and resetting the send side.
#include <fmt/format.h>

#include <algorithm>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

namespace {

constexpr std::size_t kMinChunk = 16 * 1024;

TransportError write_failure(const ConnCore& c) {
  auto info = c.close_info();
  return TransportError::write(info ? info->text() : "connection not established", info);
}
TransportError stopped_by_peer(const StreamCore& s) {
  // ngtcp2 reports the peer's code only once the stream has closed on both sides.
  if (s.stop_sending_code)
    return TransportError::write(
        fmt::format("stream stopped by peer (code {})", *s.stop_sending_code));
  return TransportError::write("stream stopped by peer");
}
}  // namespace

void ConnCore::release_acked(StreamCore& s, std::uint64_t offset, std::uint64_t len) {
  s.tx_base = std::max(s.tx_base, offset + len);
  if (s.fin_sent && s.tx_base >= s.tx_end) s.fin_acked = true;
  while (!s.tx_chunks.empty() && s.tx_chunk_start + s.tx_chunks.front().size() <= s.tx_base) {
    auto& done = s.tx_chunks.front();
    s.tx_chunk_start += done.size();
    if (s.spare_bytes + done.capacity() <= s.spare_limit()) {
      done.clear();
      s.spare_bytes += done.capacity();
      s.spare_chunks.push_back(std::move(done));
    }
    s.tx_chunks.pop_front();
  }
  s.writable.notify();
}

std::optional<TransportError> ConnCore::send_side_failure(const StreamCore& s) const {
  if (closed_) return write_failure(*this);
  if (s.peer_stopped) return stopped_by_peer(s);
  if (s.fin_requested || s.write_reset) return TransportError::write("stream already finished");
  return std::nullopt;
}

std::size_t ConnCore::send_room(const StreamCore& s) const {
  if (s.buffered() >= kSendBufferLimit || s.closed) return 0;
  // The peer's limit as an offset: what ngtcp2 has sent (tx_sent) plus the credit it has left.
  std::uint64_t limit = s.tx_sent + ngtcp2_conn_get_max_stream_data_left(conn_, s.id);
  std::uint64_t credit = limit > s.tx_end ? limit - s.tx_end : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(credit, kSendBufferLimit - s.buffered()));
}

Result<std::size_t> ConnCore::try_write_some(const std::shared_ptr<StreamCore>& s,
                                             std::span<const std::uint8_t> data) {
  Locked locked(*sync_);
  if (auto f = send_side_failure(*s)) return std::unexpected(std::move(*f));
  std::size_t room = send_room(*s);
  if (data.empty() || room == 0) return std::size_t{0};
  std::size_t n = std::min(data.size(), room);
  // Small writes share a chunk; a chunk never grows past its reserved size, so the bytes that
  // ngtcp2 still references for retransmission never move.
  auto& chunks = s->tx_chunks;
  if (!chunks.empty() && chunks.back().capacity() - chunks.back().size() >= n) {
    chunks.back().insert(chunks.back().end(), data.begin(), data.begin() + n);
  } else {
    std::vector<std::uint8_t> chunk;
    if (!s->spare_chunks.empty()) {
      // The chunk released last; a write larger than it takes what fits, so that a Copy goes on
      // through the same buffers.
      chunk = std::move(s->spare_chunks.back());
      s->spare_chunks.pop_back();
      s->spare_bytes -= chunk.capacity();
      if (chunk.capacity() >= kMinChunk) n = std::min(n, chunk.capacity());
    }
    chunk.reserve(std::max(n, kMinChunk));
    chunk.insert(chunk.end(), data.begin(), data.begin() + n);
    if (chunks.empty()) s->tx_chunk_start = s->tx_end;
    chunks.push_back(std::move(chunk));
  }
  s->tx_end += n;
  send_ready_.insert(s->id);
  flush();
  return n;
}

asio::awaitable<Result<std::size_t>> ConnCore::write_some(const std::shared_ptr<StreamCore>& s,
                                                          std::span<const std::uint8_t> data) {
  if (data.empty()) {
    Locked locked(*sync_);
    if (auto f = send_side_failure(*s)) co_return std::unexpected(std::move(*f));
    co_return std::size_t{0};
  }
  for (;;) {
    auto taken = try_write_some(s, data);
    if (!taken || *taken > 0) co_return taken;
    // Woken by acknowledgements and by the peer's window updates.
    auto woke =
        co_await s->writable.wait([&] { return send_side_failure(*s) || send_room(*s) > 0; });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

Result<void> ConnCore::finish(const std::shared_ptr<StreamCore>& s) {
  Locked locked(*sync_);
  if (auto f = send_side_failure(*s)) return std::unexpected(std::move(*f));
  s->fin_requested = true;
  send_ready_.insert(s->id);
  flush();
  return {};
}

asio::awaitable<Result<void>> ConnCore::wait_acknowledged(const std::shared_ptr<StreamCore>& s) {
  auto outcome = [&]() -> std::optional<Result<void>> {
    if (s->fin_acked) return Result<void>{};
    if (closed_) return std::unexpected(write_failure(*this));
    if (s->peer_stopped) return std::unexpected(stopped_by_peer(*s));
    if (s->write_reset) return std::unexpected(TransportError::write("stream reset"));
    return std::nullopt;
  };
  for (;;) {
    std::optional<Result<void>> done;
    {
      Locked locked(*sync_);
      done = outcome();
    }
    if (done) co_return std::move(*done);
    auto woke = co_await s->writable.wait([&] { return outcome().has_value(); });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

void ConnCore::reset_writing(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  Locked locked(*sync_);
  if (s->write_reset || s->fin_sent) return;
  s->write_reset = true;
  send_ready_.erase(s->id);
  s->writable.notify();
  if (closed_ || s->closed) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  flush();
}

}  // namespace quillmere::transport::quic
