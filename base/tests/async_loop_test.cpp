// The event loop's own scheduling, which the Windows build changes in asio (its completion-port
// loop waits for the earliest timer itself and keeps what a loop thread posts on its own queue):
// a timer armed from another thread wakes a waiting loop, a handler that keeps posting itself
// starves neither a timer nor work posted from outside, and work a pool thread posts is taken by
// another thread of the pool while the first one is busy.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace quillmere::base::async {
namespace {

using namespace std::chrono_literals;

// How long a test waits for what should happen at once before it fails; far below the time of
// the distant timers, so a missed wake-up shows as a failure rather than as a slow pass.
constexpr auto patience = 20s;

struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(EventLoop, ATimerArmedFromAnotherThreadWakesTheWaitingLoop) {
  Loop loop;
  // The loop waits for a distant timer, then for none: both waits must end for the near one.
  for (const bool distant_timer : {true, false}) {
    asio::steady_timer distant(loop.io, 1h);
    if (distant_timer) distant.async_wait([](std::error_code) {});
    std::this_thread::sleep_for(50ms);  // the loop is in its wait
    std::promise<std::error_code> fired;
    asio::steady_timer soon(loop.io, 10ms);
    soon.async_wait([&](std::error_code ec) { fired.set_value(ec); });
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(patience), std::future_status::ready) << distant_timer;
    EXPECT_FALSE(result.get()) << distant_timer;
    // The distant wait is cancelled on the loop's thread, before its timer goes.
    std::promise<void> gone;
    asio::post(loop.io, [&] {
      distant.cancel();
      gone.set_value();
    });
    gone.get_future().wait();
  }
}

TEST(EventLoop, AHandlerThatPostsItselfStarvesNeitherATimerNorWorkFromOutside) {
  Loop loop;
  std::atomic<bool> timer_fired = false;
  std::atomic<bool> outside_ran = false;
  std::promise<void> done;
  std::function<void()> again = [&] {
    if (timer_fired && outside_ran) return done.set_value();
    asio::post(loop.io, again);
  };
  asio::steady_timer timer(loop.io);
  asio::post(loop.io, [&] {
    // Armed and cancelled from the loop's thread, then armed again: the cancelled wait is
    // handed back as aborted, and the new one still fires.
    timer.expires_after(1h);
    timer.async_wait([&](std::error_code ec) { EXPECT_EQ(ec, asio::error::operation_aborted); });
    timer.expires_after(20ms);
    timer.async_wait([&](std::error_code ec) { timer_fired = !ec; });
    again();
  });
  std::this_thread::sleep_for(50ms);
  asio::post(loop.io, [&] { outside_ran = true; });
  ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready)
      << "timer " << timer_fired << ", outside " << outside_ran;
}

TEST(EventLoop, WorkAPoolThreadPostsIsTakenByAnotherThreadWhileItIsBusy) {
  asio::thread_pool pool(2);
  std::promise<void> second_ran;
  std::promise<bool> first_saw_it;
  asio::post(pool, [&] {
    asio::post(pool, [&] { second_ran.set_value(); });
    first_saw_it.set_value(second_ran.get_future().wait_for(patience) == std::future_status::ready);
  });
  auto saw = first_saw_it.get_future();
  ASSERT_EQ(saw.wait_for(2 * patience), std::future_status::ready);
  EXPECT_TRUE(saw.get());
  pool.join();
}

}  // namespace
}  // namespace quillmere::base::async
