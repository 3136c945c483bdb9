#pragma once
// A time limit around one operation, on the injectable clock.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "quillmere/base/clock.hpp"

namespace quillmere::base::async {

namespace detail {

template <class T>
struct Finished {
  T value;
};

template <class T>
asio::awaitable<Finished<T>> finished(asio::awaitable<T> operation) {
  T value = co_await std::move(operation);
  co_return Finished<T>{std::move(value)};
}

}  // namespace detail

// The operation's result, or nothing when `limit` passed first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(clock::Timer& timer, clock::Duration limit,
                                         asio::awaitable<T> operation);

template <class T>
asio::awaitable<std::optional<T>> within(clock::Duration limit, asio::awaitable<T> operation) {
  auto executor = co_await asio::this_coro::executor;
  clock::Timer timer(executor);
  auto limited = within(timer, limit, std::move(operation));
  co_return co_await std::move(limited);
}

// The same for an operation without a result: true when it completed in time.
inline asio::awaitable<bool> within(clock::Duration limit, asio::awaitable<void> operation) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  clock::Timer timer(executor, limit);
  auto racing = std::move(operation) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(racing);
  co_return result.index() == 0;
}

// The same on a timer the caller keeps, re-armed for this operation: for a task that limits one
// operation after another and should not make a timer for each.
template <class T>
asio::awaitable<std::optional<T>> within(clock::Timer& timer, clock::Duration limit,
                                         asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  timer.expires_after(limit);
  // The result is boxed because `||` flattens a variant result into its own variant.
  auto boxed = detail::finished(std::move(operation));
  auto racing = std::move(boxed) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(racing);
  std::optional<T> out;
  if (result.index() == 0) out.emplace(std::move(std::get<0>(result).value));
  co_return out;
}

}  // namespace quillmere::base::async
