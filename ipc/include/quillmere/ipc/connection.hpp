#pragma once
// The service's side of one pipe connection's frames: the reader of request frames and the writer
// task that alone writes the connection's replies and events.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/ipc/codec.hpp"

namespace quillmere::ipc::connection {

// The client closed the pipe (also in the middle of a frame); nothing to report.
struct PeerGone {
  bool operator==(const PeerGone&) const = default;
};

// The service ended the connection before the frame was whole.
struct Dropped {
  enum class Reason : std::uint8_t {
    FirstFrameLate,  // the first frame was not whole within first_frame_limit of the connect
    Stalled,         // no byte of a begun frame arrived for stall_limit
    OverBudget,      // the unfinished frames of all connections passed the budget
  };
  Reason reason = Reason::Stalled;
  bool operator==(const Dropped&) const = default;
};
std::string_view text(Dropped::Reason reason);

// One frame read: the request frame, the peer gone, a frame failure, or the connection dropped.
using FrameRead = std::variant<RequestFrame, PeerGone, codec::CodecError, Dropped>;

// A connection must complete its first frame this long after it was accepted; a begun frame whose
// next byte does not arrive for this long ends its connection. An idle connection between frames
// has no limit.
inline constexpr base::clock::Duration first_frame_limit = std::chrono::seconds(10);
inline constexpr base::clock::Duration stall_limit = std::chrono::seconds(10);
// What the unfinished frames of one server's connections may hold together.
inline constexpr std::size_t frame_budget_bytes = 64 * 1024 * 1024;

// The growing buffer of one frame body. Past a small first part it takes whole pages from the
// system and gives them back when it is destroyed, so what a client made the service hold is
// returned once its connection ends, however the allocator would have kept it.
class FrameBody {
 public:
  FrameBody() = default;
  ~FrameBody();
  FrameBody(const FrameBody&) = delete;
  FrameBody& operator=(const FrameBody&) = delete;

  // Grows to `capacity` bytes, keeping what it holds; false when the system refused.
  bool grow(std::size_t capacity);
  char* data() { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool paged_ = false;
};

// The bytes that the unfinished frames of every connection of a server hold, capped: a frame that
// would take the total past the cap ends the connection of the newest unfinished frame holding
// bytes (its own when it is the newest). Thread-safe.
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t cap = frame_budget_bytes) : cap_(cap) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // One unfinished frame's share, from the end of its length prefix to its end. `cut` ends the
  // frame's connection from any thread (its pending read then fails); it is called at most once,
  // and never after the Hold is destroyed.
  class Hold {
   public:
    Hold(std::shared_ptr<FrameBudget> budget, std::function<void()> cut);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Takes `bytes` in all for this frame; false when that would pass the cap and this frame is
    // the newest unfinished one.
    bool take(std::size_t bytes);
    // True once a newer frame's growth ended this frame's connection.
    bool cut_off() const;

   private:
    friend class FrameBudget;
    std::shared_ptr<FrameBudget> budget_;
    std::function<void()> cut_;
    std::uint64_t order_ = 0;
    std::size_t bytes_ = 0;
    bool cut_off_ = false;  // guarded by the budget's mutex
  };

  std::size_t held() const;

 private:
  std::size_t cap_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::uint64_t next_order_ = 0;
  std::map<std::uint64_t, Hold*> holds_;  // by the frames' start
};

// What a connection's reads must keep to. The defaults impose nothing.
struct ReadRules {
  // The budget the frame bodies are held in, and how the connection is cut off.
  std::shared_ptr<FrameBudget> budget;
  std::function<void()> cut;
  // The frame must be whole by then (the first frame of a connection).
  std::optional<base::clock::TimePoint> whole_by;
  // The longest wait for the next byte once a frame has begun.
  std::optional<base::clock::Duration> stall;
};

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

// One read of some bytes; none when `until` passed first (the read is then cancelled).
template <class ReadStream>
asio::awaitable<std::optional<std::tuple<std::error_code, std::size_t>>> read_some_until(
    ReadStream& stream, asio::mutable_buffer buffer, std::optional<base::clock::TimePoint> until) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  bool waiting = until.has_value();
  // Bytes that have arrived already are read at once: no time limit is needed for them.
  if constexpr (requires(ReadStream & s, std::error_code & e) { s.available(e); }) {
    std::error_code ignored;
    if (waiting && stream.available(ignored) > 0) waiting = false;
  }
  if (!waiting) {
    auto [ec, n] = co_await stream.async_read_some(buffer, token);
    co_return std::tuple<std::error_code, std::size_t>{ec, n};
  }
  if (base::clock::Clock::now() >= *until) co_return std::nullopt;
  // A parallel group of the two operations themselves: no coroutine is started for either.
  base::clock::Timer timer(stream.get_executor(), *until);
  auto racing = asio::experimental::make_parallel_group(
      stream.async_read_some(buffer, asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto [order, read_ec, n, wait_ec] =
      co_await racing.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wait_ec;
  if (order[0] == 1) co_return std::nullopt;
  co_return std::tuple<std::error_code, std::size_t>{read_ec, n};
}

}  // namespace detail

// Reads one frame from the connection's read half under `rules`. A body announced above the
// limit is refused with FrameTooLarge before any of it is read.
template <class ReadStream>
asio::awaitable<FrameRead> read_frame(ReadStream& stream, const ReadRules& rules) {
  // The deadline of the next read: none while no byte of the frame has come (unless the frame
  // must be whole by a time), else the stall limit from now, never past `whole_by`.
  auto next_deadline = [&](bool begun) -> std::optional<base::clock::TimePoint> {
    std::optional<base::clock::TimePoint> at = rules.whole_by;
    if (begun && rules.stall) {
      const auto stalled = base::clock::Clock::now() + *rules.stall;
      if (!at || stalled < *at) at = stalled;
    }
    return at;
  };
  auto late = [&] {
    const bool first = rules.whole_by && base::clock::Clock::now() >= *rules.whole_by;
    return Dropped{first ? Dropped::Reason::FirstFrameLate : Dropped::Reason::Stalled};
  };

  std::uint8_t prefix[codec::length_prefix_len];
  std::size_t have = 0;
  while (have < codec::length_prefix_len) {
    auto reading = detail::read_some_until(
        stream, asio::buffer(prefix + have, codec::length_prefix_len - have),
        next_deadline(have > 0));
    auto got = co_await std::move(reading);
    if (!got) co_return late();
    auto [ec, n] = *got;
    if (ec) co_return detail::failed(ec);
    have += n;
  }
  const std::uint32_t length = codec::announced_length(prefix);
  if (length > codec::max_frame_len) co_return codec::CodecError::frame_too_large();

  std::optional<FrameBudget::Hold> hold;
  if (rules.budget) hold.emplace(rules.budget, rules.cut);
  FrameBody body;
  std::size_t filled = 0;
  while (filled < length) {
    if (filled == body.capacity()) {
      const std::size_t next =
          std::min<std::size_t>(length, std::max(body.capacity() * 2, detail::first_body_chunk));
      // A body within the first part is not counted: the connection limit bounds those.
      if (hold && next > detail::first_body_chunk && !hold->take(next))
        co_return Dropped{Dropped::Reason::OverBudget};
      if (!body.grow(next))
        co_return detail::failed(std::make_error_code(std::errc::not_enough_memory));
    }
    auto reading = detail::read_some_until(
        stream, asio::buffer(body.data() + filled, body.capacity() - filled), next_deadline(true));
    auto got = co_await std::move(reading);
    if (!got) co_return late();
    auto [ec, n] = *got;
    if (ec) {
      if (hold && hold->cut_off()) co_return Dropped{Dropped::Reason::OverBudget};
      co_return detail::failed(ec);
    }
    filled += n;
  }
  co_return detail::decode_body(std::string_view(body.data(), length));
}

// The same without limits.
template <class ReadStream>
asio::awaitable<FrameRead> read_frame(ReadStream& stream) {
  const ReadRules none;
  auto reading = read_frame(stream, none);
  co_return co_await std::move(reading);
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
