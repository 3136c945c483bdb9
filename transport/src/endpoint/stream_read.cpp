// Reading from a stream: handing over what arrived, straight into a waiting reader's buffer where
// it can, and the window updates that reading frees.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

namespace {

// A read that frees this much of a stream window sends the update at once.
constexpr std::size_t kWindowUpdateNow = kStreamWindow / 8;

TransportError read_failure(const ConnCore& c) {
  auto info = c.close_info();
  return TransportError::read(info ? info->text() : "connection not established", info);
}
}  // namespace

bool ConnCore::read_ready(const StreamCore& s) const {
  return s.readable_bytes() > 0 || s.direct_got > 0 || s.reset_code || s.fin_received ||
         s.read_stopped || closed_;
}

void ConnCore::consumed(StreamCore& s, std::size_t n) {
  if (closed_ || s.closed || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  consumed_unsent_ += n;
  // A Copy's window is small and its sender may be waiting for it to move: the update goes when
  // the reader next waits, not at the answer deadline (the read loop's acknowledgement of the
  // Copy's packets went before the reader freed this room).
  if (!ngtcp2_is_bidi_stream(s.id)) ack_now_ = true;
  // The window update rides along with the application's answer, unless it frees much.
  if (consumed_unsent_ >= kWindowUpdateNow)
    flush();
  else
    wait_for_answer();
}

std::size_t ConnCore::take_direct(StreamCore& s) {
  const std::size_t n = s.direct_got;
  s.direct = {};
  s.direct_got = 0;
  consumed(s, n);
  return n;
}

std::optional<Result<std::size_t>> ConnCore::try_read(StreamCore& s, std::span<std::uint8_t> buf) {
  if (s.direct_got > 0) return take_direct(s);
  s.direct = {};
  const std::size_t avail = s.readable_bytes();
  if (avail > 0 && !buf.empty()) {
    const std::size_t n = std::min(avail, buf.size());
    std::memcpy(buf.data(), s.rx.data() + s.rx_pos, n);
    s.rx_pos += n;
    if (s.rx_pos == s.rx.size()) {
      s.rx.clear();
      s.rx_pos = 0;
    } else if (s.rx_pos >= kStreamWindow) {
      // The read front is cut away only once a whole window of it has gathered, so that small
      // reads do not move the rest of the buffer each time.
      s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_pos));
      s.rx_pos = 0;
    }
    consumed(s, n);
    return n;
  }
  if (buf.empty() && avail > 0) return std::size_t{0};
  if (s.reset_code)
    return std::unexpected(
        TransportError::read(fmt::format("stream reset by peer (code {})", *s.reset_code)));
  if (s.fin_received) return std::size_t{0};
  if (s.read_stopped) return std::unexpected(TransportError::read("stream stopped"));
  if (closed_) return std::unexpected(read_failure(*this));
  return std::nullopt;
}

std::optional<Result<std::size_t>> ConnCore::try_read_now(const std::shared_ptr<StreamCore>& s,
                                                          std::span<std::uint8_t> buf) {
  Locked locked(*sync_);
  return try_read(*s, buf);
}

asio::awaitable<Result<std::size_t>> ConnCore::read_some(const std::shared_ptr<StreamCore>& s,
                                                         std::span<std::uint8_t> buf) {
  for (;;) {
    std::optional<Result<std::size_t>> done;
    {
      Locked locked(*sync_);
      done = try_read(*s, buf);
      if (!done) {
        // The reader has handled everything it was given without an answer. A one-way message
        // (a link's input) leaves its acknowledgement to the answer deadline, so that a steady
        // flow of them is acknowledged once per deadline rather than once per message, each of
        // which woke the sender's loop (and every fourth of which carried a PING that woke ours
        // again). The peer allows for that delay: it is within its max_ack_delay. Anything else
        // that waited goes now.
        if (answer_deadline_ && ack_now_) flush();
        s->direct = buf;
      }
    }
    if (done) co_return std::move(*done);
    // Should this frame be destroyed while parked (its loop went away), the stream must not keep
    // writing into the caller's buffer.
    struct LetGo {
      Sync& sync;
      StreamCore& s;
      bool parked = true;
      ~LetGo() {
        if (!parked) return;
        std::unique_lock<std::mutex> lock;
        if (!sync.held_here()) lock = std::unique_lock(sync.mutex);
        s.direct = {};
        s.direct_got = 0;
      }
    } let_go{*sync_, *s};
    auto woke = co_await s->readable.wait([&] { return read_ready(*s); });
    let_go.parked = false;
    if (!woke) {
      // Whatever already went into the buffer is the read's result; the buffer is let go either
      // way before the caller gets it back.
      std::size_t got = 0;
      {
        Locked locked(*sync_);
        got = take_direct(*s);
      }
      if (got > 0) co_return got;
      co_return std::unexpected(cancelled());
    }
  }
}

void ConnCore::stop_reading(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  Locked locked(*sync_);
  if (s->read_stopped || s->fin_received || s->reset_code) return;
  s->read_stopped = true;
  s->rx.clear();
  s->rx_pos = 0;
  s->readable.notify();
  if (closed_ || s->closed) return;
  ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  flush();
}

}  // namespace quillmere::transport::quic
