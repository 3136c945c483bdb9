#pragma once
// Runs coroutines of a test to completion on one io_context, with a bound on time so that a
// coroutine waiting forever fails the test instead of hanging it.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quillmere::transport::testing {

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work,
         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(work);
          result = true;
        } else {
          result = co_await std::move(work);
        }
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_for(std::chrono::milliseconds(100)) == 0 && io.stopped()) break;
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the coroutine did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace quillmere::transport::testing
