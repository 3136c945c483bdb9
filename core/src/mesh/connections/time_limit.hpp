#pragma once
// A time limit around one operation, on the injectable clock.

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmere/base/clock.hpp"

namespace quillmere::mesh::detail {

// The operation's result, or nothing when `limit` passed first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(clock::Duration limit, asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  clock::Timer timer(co_await asio::this_coro::executor, limit);
  // Built apart from the co_await: g++ 12 mishandles temporaries inside a co_await expression.
  auto racing = std::move(operation) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(racing);
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

// The same for an operation without a result: true when it completed in time.
inline asio::awaitable<bool> within(clock::Duration limit, asio::awaitable<void> operation) {
  using namespace asio::experimental::awaitable_operators;
  clock::Timer timer(co_await asio::this_coro::executor, limit);
  auto racing = std::move(operation) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(racing);
  co_return result.index() == 0;
}

}  // namespace quillmere::mesh::detail
