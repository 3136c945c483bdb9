#pragma once
// Runs coroutines of a test to completion on one io_context, with a bound on time so that a
// coroutine waiting forever fails the test instead of hanging it.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quillmere::transport::testing {

namespace detail {
template <class T>
struct RunState {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  bool done = false;
};

template <class T>
asio::awaitable<void> fill(std::shared_ptr<RunState<T>> state, asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    state->result = true;
  } else {
    state->result = co_await std::move(work);
  }
}
}  // namespace detail

// The state is shared with the coroutine: one still waiting when the limit is reached may go on
// when the test's clean-up runs the io_context again, and must not write into this returned frame.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work,
         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto state = std::make_shared<detail::RunState<T>>();
  asio::co_spawn(io, detail::fill(state, std::move(work)), [state](std::exception_ptr e) {
    state->failure = e;
    state->done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!state->done && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_for(std::chrono::milliseconds(100)) == 0 && io.stopped()) break;
  }
  if (state->failure) std::rethrow_exception(state->failure);
  if (!state->done) throw std::runtime_error("the coroutine did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*state->result);
}

}  // namespace quillmere::transport::testing
