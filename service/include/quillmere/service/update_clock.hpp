#pragma once
// The update schedule's only source of time: the wall clock (checks are remembered across
// restarts as wall-clock seconds) and relative sleeps.

#include <asio/awaitable.hpp>
#include <chrono>

#include "quillmere/base/clock.hpp"

namespace quillmere::service {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual WallTime now() const = 0;
  // Completes once `duration` has passed. The wait is relative: setting the wall clock while it
  // runs does not shorten or lengthen it.
  virtual asio::awaitable<void> sleep(base::clock::Duration duration) const = 0;
};

// The system's wall clock; sleeps on the runtime's timers (and so in virtual time under test).
class SystemClock : public Clock {
 public:
  WallTime now() const override;
  asio::awaitable<void> sleep(base::clock::Duration duration) const override;
};

}  // namespace quillmere::service
