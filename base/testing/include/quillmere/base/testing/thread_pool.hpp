#pragma once
// An io_context run by a small pool of threads for the lifetime of a test or benchmark, for code
// that runs over real sockets in real time; run() drives one coroutine to its end from outside.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::base::testing {

class ThreadPool {
 public:
  explicit ThreadPool(int threads = 2) : ThreadPool(threads, ASIO_CONCURRENCY_HINT_DEFAULT) {}
  // With the io_context's concurrency hint: 1, with one thread, runs it as a Node's runtime does.
  ThreadPool(int threads, int concurrency_hint)
      : io(concurrency_hint), guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~ThreadPool() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The coroutine's result; its exception is rethrown here, and one that has not finished within
  // `limit` fails with std::runtime_error.
  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The completion shares the promise: a coroutine still running when the wait below gives up
    // finishes on a pool thread later, and must not write into this returned frame.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io, std::move(work), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    if (future.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("the coroutine did not finish");
    return future.get();
  }
  void run(asio::awaitable<void> work, std::chrono::seconds limit = std::chrono::seconds(20)) {
    run(
        [](asio::awaitable<void> w) -> asio::awaitable<bool> {
          co_await std::move(w);
          co_return true;
        }(std::move(work)),
        limit);
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace quillmere::base::testing
