#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "quillmere/base/async/blocking.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"

namespace quillmere::base::async {
namespace {

using namespace std::chrono_literals;

constexpr const char* target = "quillmere_core::test::blocking";

// Runs io on this thread until the task has finished (the job completes on the pool's threads).
void run_until_finished(asio::io_context& io, const Task& task) {
  auto guard = asio::make_work_guard(io);
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!task.finished() && std::chrono::steady_clock::now() < limit) {
    io.run_for(10ms);
    io.restart();
  }
}

TEST(RunBlocking, GivesTheJobsResultOrItsFailureOnTheCallersThread) {
  asio::thread_pool pool(1);
  asio::io_context io;
  struct Case {
    const char* name;
    std::function<std::string()> job;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"a value", [] { return std::string("done"); }, "done"},
      {"an exception", []() -> std::string { throw std::runtime_error("no route"); },
       std::unexpected(std::string("the blocking job failed: no route"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<std::string, std::string> got;
    std::thread::id resumed_on;
    std::thread::id ran_on;
    Task task = spawn(io, target, [&]() -> asio::awaitable<void> {
      auto job = [&] {
        ran_on = std::this_thread::get_id();
        return c.job();
      };
      auto waiting = run_blocking(pool.get_executor(), std::move(job));
      got = co_await std::move(waiting);
      resumed_on = std::this_thread::get_id();
    });
    run_until_finished(io, task);
    EXPECT_EQ(task.outcome(), TaskOutcome::Completed);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    if (c.expected) {
      EXPECT_NE(ran_on, std::this_thread::get_id());
    }
  }
}

TEST(RunBlocking, AnAbortEndsTheWaitAtOnceAndTheRunningJobFinishesUnseen) {
  asio::thread_pool pool(1);
  asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_done = false;
  bool resumed = false;
  Task task = spawn(io, target, [&]() -> asio::awaitable<void> {
    auto job = [&] {
      released.wait();
      job_done = true;
      return 1;
    };
    auto waiting = run_blocking(pool.get_executor(), std::move(job));
    (void)co_await std::move(waiting);
    resumed = true;
  });
  clock::run_ready(io);
  task.abort();
  run_until_finished(io, task);
  EXPECT_EQ(task.outcome(), TaskOutcome::Aborted);
  EXPECT_FALSE(job_done);
  release.set_value();
  pool.join();
  EXPECT_TRUE(job_done);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace quillmere::base::async
