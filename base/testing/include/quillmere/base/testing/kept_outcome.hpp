#pragma once
// A coroutine started on an io_context whose outcome (its value or its exception) is kept in state
// it shares with the caller. A test that stops waiting at its time limit returns while the
// coroutine may still be suspended; when the test's clean-up runs the io_context again, the
// coroutine ends and writes here, never into the frame of the call that gave up on it.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quillmere::base::testing {

template <class T>
struct KeptOutcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
  bool done = false;

  // The coroutine's value, its exception rethrown; one not finished fails with
  // std::runtime_error.
  T take() {
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("the coroutine did not finish");
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

namespace detail {
template <class T>
asio::awaitable<void> keep_outcome(std::shared_ptr<KeptOutcome<T>> kept, asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    kept->value = true;
  } else {
    auto value = co_await std::move(work);
    kept->value.emplace(std::move(value));
  }
}
}  // namespace detail

template <class Executor, class T>
std::shared_ptr<KeptOutcome<T>> spawn_kept(Executor&& executor, asio::awaitable<T> work) {
  auto kept = std::make_shared<KeptOutcome<T>>();
  asio::co_spawn(std::forward<Executor>(executor), detail::keep_outcome(kept, std::move(work)),
                 [kept](std::exception_ptr e) {
                   kept->failure = e;
                   kept->done = true;
                 });
  return kept;
}

}  // namespace quillmere::base::testing
