// Awaiting work on another executor: results and exceptions come back, the awaiting coroutine
// resumes on its own executor, and an abort of the awaiting task reaches the inner operation on
// the inner coroutine's strand (the many-thread case is the one ThreadSanitizer watches).
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/run_on.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/testing/thread_pool.hpp"

namespace quillmere::base::async {
namespace {

constexpr const char* target = "quillmere_core::test::run_on";

// An io_context run by one thread of its own for the test's lifetime.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    thread.join();
  }
};

// Waits until cancelled and gives whether the cancellation arrived on the strand the waiting
// coroutine runs on.
asio::awaitable<bool> cancelled_on_own_strand() {
  auto executor = co_await asio::this_coro::executor;
  const Strand strand = *executor.target<Strand>();
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [strand](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(**held);
        slot.assign([strand, held](asio::cancellation_type) {
          const bool here = strand.running_in_this_thread();
          asio::post(strand, [held, here] {
            auto h = std::move(**held);
            held->reset();
            std::move(h)(here);
          });
        });
      },
      asio::use_awaitable);
  co_return co_await std::move(waiting);
}

TEST(RunOn, GivesTheResultOrTheExceptionAndResumesOnTheAwaitingExecutor) {
  testing::ThreadPool pool(2);
  Loop outer;
  std::thread::id resumed_on;
  std::thread::id ran_on;
  auto answer = [&]() -> asio::awaitable<int> {
    ran_on = std::this_thread::get_id();
    co_return 42;
  };
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("inner failure");
    co_return 0;
  };
  std::optional<int> got;
  std::string error;
  Task task = spawn(outer.io, target, [&]() -> asio::awaitable<void> {
    auto running = run_on(pool.io.get_executor(), answer());
    got = co_await std::move(running);
    resumed_on = std::this_thread::get_id();
    try {
      auto throwing = run_on(pool.io.get_executor(), failing());
      (void)co_await std::move(throwing);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  pool.run([&]() -> asio::awaitable<void> { (void)co_await task.join(); }());
  EXPECT_EQ(task.outcome(), TaskOutcome::Completed);
  EXPECT_EQ(got, 42);
  EXPECT_EQ(error, "inner failure");
  EXPECT_EQ(resumed_on, outer.thread.get_id());
  EXPECT_NE(ran_on, outer.thread.get_id());

  // Awaited by a coroutine that nothing can cancel (a plain co_spawn), with an inner coroutine
  // that waits on its own: the inner operations still complete into a live cancellation state.
  auto [tx, rx] = channel<int>();
  auto waiting = [](Receiver<int>& r) -> asio::awaitable<int> {
    auto first = co_await r.recv();
    auto second = co_await r.recv();
    co_return first.value() + second.value();
  };
  std::thread sending([&tx = tx] {
    (void)tx.send(1);
    (void)tx.send(2);
  });
  const int sum = pool.run([&]() -> asio::awaitable<int> {
    auto running = run_on(pool.io.get_executor(), waiting(rx));
    co_return co_await std::move(running);
  }());
  sending.join();
  EXPECT_EQ(sum, 3);
}

// The awaiting task is aborted from a third thread: its abort is emitted on its own strand, and
// run_on carries it to the inner coroutine's strand; the form co_spawn gives would run the inner
// cancellation handler on the outer strand.
TEST(RunOn, AnAbortReachesTheInnerOperationOnTheInnerStrand) {
  testing::ThreadPool pool(2);
  Loop outer;
  std::atomic<bool> started{false};
  std::optional<bool> on_inner_strand;
  Task task = spawn(outer.io, target, [&]() -> asio::awaitable<void> {
    auto inner = [&]() -> asio::awaitable<bool> {
      started = true;
      auto waiting = cancelled_on_own_strand();
      co_return co_await std::move(waiting);
    };
    auto running = run_on(pool.io.get_executor(), inner());
    on_inner_strand = co_await std::move(running);
  });
  while (!started.load()) std::this_thread::yield();
  task.abort();
  pool.run([&]() -> asio::awaitable<void> { (void)co_await task.join(); }());
  EXPECT_EQ(on_inner_strand, true);
}

// Many tasks, each awaiting a receive on a pool of two threads while values arrive from another
// thread, aborted at once: every task ends, and no cancellation handler is installed on one thread
// while another runs it.
TEST(RunOn, AbortsOfTasksAwaitingWorkOnAPoolEndThemAll) {
  testing::ThreadPool pool(2);
  Loop outer;
  constexpr int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    auto [tx, rx] = channel<int>();
    Task task =
        spawn(outer.io, target, [&pool, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          auto receiving = [](Receiver<int>& r) -> asio::awaitable<void> {
            for (;;) {
              auto got = co_await r.recv();
              if (!got) co_return;
            }
          };
          auto running = run_on(pool.io.get_executor(), receiving(rx));
          co_await std::move(running);
        });
    for (int i = 0; i < round % 7; ++i) (void)tx.send(i);
    task.abort();
    const auto outcome = pool.run([&]() -> asio::awaitable<TaskOutcome> {
      auto joined = co_await task.join();
      co_return joined;
    }());
    ASSERT_EQ(outcome, TaskOutcome::Aborted) << "round " << round;
  }
}

}  // namespace
}  // namespace quillmere::base::async
