#pragma once
// The one clock every timer and deadline of the system reads. In production it is the steady
// clock; a test switches the whole process to virtual time (VirtualTime) and moves it with
// advance(), which also runs every handler that becomes ready, so rules of minutes run in
// microseconds and never depend on the machine's speed.

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quillmere::base::clock {

struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Nanoseconds since the clock's origin, for interfaces that want a plain timestamp.
std::uint64_t now_ns() noexcept;

// Decides how long the reactor waits for the earliest timer. Under virtual time a real wait can
// never make a timer due, so the reactor only wakes for timers that are due already; advance()
// wakes it when virtual time moves.
struct WaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = asio::basic_waitable_timer<Clock, WaitTraits>;

// True while a VirtualTime object is alive.
bool is_virtual() noexcept;

// Switches the process to virtual time for its lifetime, starting at a fixed origin; the previous
// mode returns when it is destroyed. Create it before any timer of the test.
class VirtualTime {
 public:
  VirtualTime();
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  // Virtual time at construction.
  static constexpr TimePoint origin{std::chrono::seconds(1000)};
};

// Real input that has reached the process but that io has not been told of yet: on Windows a
// separate thread reports that a socket is readable, so a datagram can wait there while virtual
// time would move on without it. A source of such input keeps a PendingInput while it reads;
// advance() and run_ready() let io run until no source reports waiting input (in real time, a
// second at most) before they move time.
class PendingInput {
 public:
  // `waiting` tells whether input is there to be read by a handler of `context`; it is called on
  // the thread that advances that io_context.
  PendingInput(const asio::execution_context& context, std::function<bool()> waiting);
  ~PendingInput();
  PendingInput(const PendingInput&) = delete;
  PendingInput& operator=(const PendingInput&) = delete;

  bool waiting() const { return waiting_(); }
  const asio::execution_context* context() const { return context_; }

 private:
  const asio::execution_context* context_;
  std::function<bool()> waiting_;
};

// Moves virtual time forward by d in steps from one timer deadline to the next, running on the
// calling thread every handler of io that becomes ready on the way (so a timer set by a handler
// at 10 s for 5 s fires at 15 s). Requires VirtualTime; io must not be run by another thread.
void advance_by(asio::io_context& io, Duration d);

// The same, for any duration type (a template so that an unqualified call is never taken for
// std::advance).
template <class Rep, class Period>
void advance(asio::io_context& io, std::chrono::duration<Rep, Period> d) {
  advance_by(io, std::chrono::duration_cast<Duration>(d));
}

// Runs every ready handler of io on the calling thread, without moving time.
void run_ready(asio::io_context& io);

}  // namespace quillmere::base::clock
