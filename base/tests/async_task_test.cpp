#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/lock.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::base::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr const char* target = "quillmere_core::test::worker";

TEST(Task, AnEscapingExceptionIsLoggedUnderTheTargetAndMarksTheTaskFailed) {
  log::TestSink sink;
  asio::io_context io;
  auto [tx, rx] = channel<int>();
  Task task = spawn(io, target, [](Receiver<int>& rx) -> asio::awaitable<void> {
    auto v = co_await rx.recv();
    throw std::runtime_error("bad value " + std::to_string(v.value()));
  }(rx));
  clock::run_ready(io);
  EXPECT_FALSE(task.finished());
  ASSERT_TRUE(tx.send(3));
  clock::run_ready(io);
  EXPECT_EQ(task.outcome(), TaskOutcome::Failed);
  auto failures = sink.find(log::Level::Error, target, "task failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].field("error"), "bad value 3");
}

TEST(Task, AbortEndsAnyWaitAndWakesJoinersWithoutLoggingAFailure) {
  clock::VirtualTime vt;
  log::TestSink sink;
  asio::io_context io;
  auto [tx, rx] = channel<int>();
  clock::Timer distant(io);
  struct Case {
    const char* name;
    asio::awaitable<void> body;
  };
  auto on_channel = [](Receiver<int>& r) -> asio::awaitable<void> { (void)co_await r.recv(); };
  auto on_timer = []() -> asio::awaitable<void> {
    clock::Timer t(co_await asio::this_coro::executor, 120s);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto on_either = [](Receiver<int>& r) -> asio::awaitable<void> {
    clock::Timer t(co_await asio::this_coro::executor, 120s);
    (void)co_await (r.recv() || t.async_wait(asio::use_awaitable));
  };
  std::vector<std::pair<const char*, Task>> tasks;
  tasks.emplace_back("channel receive", spawn(io, target, on_channel(rx)));
  tasks.emplace_back("timer", spawn(io, target, on_timer()));
  tasks.emplace_back("operator||", spawn(io, target, on_either(rx)));
  clock::run_ready(io);

  std::vector<std::optional<TaskOutcome>> joined(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(
        io, [&, i]() -> asio::awaitable<void> { joined[i] = co_await tasks[i].second.join(); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  clock::run_ready(io);
  for (auto& [name, task] : tasks) {
    EXPECT_FALSE(task.finished()) << name;
    task.abort();
  }
  clock::run_ready(io);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].second.outcome(), TaskOutcome::Aborted) << tasks[i].first;
    EXPECT_EQ(joined[i], TaskOutcome::Aborted) << tasks[i].first;
  }
  EXPECT_TRUE(sink.find(log::Level::Error, target).empty());
  EXPECT_TRUE(io.stopped());  // aborted waits left no work behind

  // A finished task ignores abort; join answers at once.
  io.restart();
  Task done = spawn(io, target, []() -> asio::awaitable<void> { co_return; });
  clock::run_ready(io);
  done.abort();
  clock::run_ready(io);
  EXPECT_EQ(done.outcome(), TaskOutcome::Completed);
}

TEST(AsyncMutex, GrantsInRequestOrderWithoutOvertakingAndSkipsCancelledWaiters) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::vector<std::string> order;
  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(name);
  };
  Task a = spawn(io, target, waiter("a"));
  clock::run_ready(io);
  Task b = spawn(io, target, waiter("b"));
  clock::run_ready(io);
  Task c = spawn(io, target, waiter("c"));
  clock::run_ready(io);
  b.abort();
  clock::run_ready(io);
  EXPECT_EQ(b.outcome(), TaskOutcome::Aborted);

  holder->unlock();
  // Handed to `a` already: a newcomer cannot slip in before the queue has run.
  EXPECT_FALSE(mutex.try_lock());
  clock::run_ready(io);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Task, AbortFromOtherThreadsWhileAPoolRunsTheTasks) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

  AsyncMutex mutex;
  auto [tx, rx] = bounded_channel<int>(1);
  std::atomic<int> inside{0}, overlap{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(spawn(io, target, [&]() -> asio::awaitable<void> {
      clock::Timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      for (;;) {
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) ++overlap;
        (void)tx.try_send(1);
        inside.fetch_sub(1);
        guard.unlock();
        (void)co_await (rx.recv() || t.async_wait(asio::use_awaitable));
      }
    }));  // a lambda with captures: spawn keeps it alive
  }
  for (auto& t : tasks) t.abort();
  std::atomic<int> joined{0};
  for (auto& t : tasks) {
    asio::co_spawn(
        io,
        [&, t]() -> asio::awaitable<void> {
          if (co_await t.join() == TaskOutcome::Aborted) ++joined;
        },
        asio::detached);
  }
  while (joined.load() < static_cast<int>(tasks.size())) std::this_thread::yield();
  work.reset();
  for (auto& t : pool) t.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace quillmere::base::async
