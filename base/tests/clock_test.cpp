#include "quillmere/base/clock.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

namespace quillmere::base::clock {
namespace {

using namespace std::chrono_literals;

// Virtual seconds since the origin, for readable expectations.
double seconds_now() {
  return std::chrono::duration<double>(Clock::now() - VirtualTime::origin).count();
}

TEST(VirtualClock, TimerFiresExactlyAtItsDeadline) {
  VirtualTime vt;
  asio::io_context io;
  Timer timer(io, 120s);
  bool fired = false;
  timer.async_wait([&](const asio::error_code& ec) { fired = !ec; });

  advance(io, 120s - 1ns);
  EXPECT_FALSE(fired);
  advance(io, 1ns);
  EXPECT_TRUE(fired);
  EXPECT_EQ(Clock::now(), VirtualTime::origin + 120s);
}

TEST(VirtualClock, AdvanceStepsThroughDeadlinesSetOnTheWay) {
  VirtualTime vt;
  asio::io_context io;
  std::vector<double> fired_at;
  Timer first(io, 10s), chained(io), last(io, 20s), cancelled(io, 12s);
  first.async_wait([&](const asio::error_code&) {
    fired_at.push_back(seconds_now());
    chained.expires_after(5s);  // set at 10 s: due at 15 s, before `last`
    chained.async_wait([&](const asio::error_code&) { fired_at.push_back(seconds_now()); });
    cancelled.cancel();
  });
  last.async_wait([&](const asio::error_code&) { fired_at.push_back(seconds_now()); });
  cancelled.async_wait([&](const asio::error_code& ec) {
    if (!ec) fired_at.push_back(-1);
  });

  advance(io, 30s);
  EXPECT_EQ(fired_at, (std::vector<double>{10, 15, 20}));
  EXPECT_EQ(seconds_now(), 30);
}

TEST(VirtualClock, CoroutineSleepsRunWithoutRealWaiting) {
  VirtualTime vt;
  asio::io_context io;
  std::vector<double> woke_at;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 3; ++i) {
          t.expires_after(300ms);
          co_await t.async_wait(asio::use_awaitable);
          woke_at.push_back(seconds_now());
        }
      },
      asio::detached);
  run_ready(io);
  EXPECT_TRUE(woke_at.empty());
  advance(io, 10s);
  EXPECT_EQ(woke_at, (std::vector<double>{0.3, 0.6, 0.9}));
  EXPECT_TRUE(io.stopped());  // nothing left: the coroutine ended
}

TEST(VirtualClock, SteadyTimeReturnsAfterwards) {
  {
    VirtualTime vt;
    EXPECT_TRUE(is_virtual());
    EXPECT_EQ(now_ns(),
              static_cast<std::uint64_t>(
                  std::chrono::nanoseconds(VirtualTime::origin.time_since_epoch()).count()));
  }
  EXPECT_FALSE(is_virtual());
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LE(std::chrono::abs(Clock::now().time_since_epoch() - steady), 1s);
}

}  // namespace
}  // namespace quillmere::base::clock
