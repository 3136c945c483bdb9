#pragma once
// Tasks: the only way this code base starts a coroutine. spawn() runs the body on its own strand
// (so abort and the body never race), and its completion handler logs an escaping exception under
// the task's target and marks the handle finished. A Task handle can abort the body (the awaited
// operation completes with operation_aborted and the coroutine unwinds) and join it. Dropping the
// handle leaves the task running.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillmere::base::async {

enum class TaskOutcome {
  Completed,  // the body returned
  Aborted,    // abort() ended it
  Failed,     // an exception escaped the body (it was logged)
};

std::string_view text(TaskOutcome o);

namespace detail {
struct TaskState;
}

class Task {
 public:
  Task() = default;

  // Asks the task to stop at its current or next wait. Safe from any thread; does nothing once
  // the task has finished.
  void abort() const;
  bool finished() const;
  // Set once finished.
  std::optional<TaskOutcome> outcome() const;
  // Waits until the task has finished (at once if it has).
  asio::awaitable<TaskOutcome> join() const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend Task spawn(const asio::any_io_executor&, std::string, asio::awaitable<void>);
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// target: the module path under which a failure of the body is logged
// (e.g. "quillmere_core::mesh::manager").
Task spawn(const asio::any_io_executor& ex, std::string target, asio::awaitable<void> body);

inline Task spawn(asio::io_context& io, std::string target, asio::awaitable<void> body) {
  return spawn(io.get_executor(), std::move(target), std::move(body));
}

// The same for a coroutine function such as a lambda with captures: the function object is kept
// alive for as long as the coroutine runs (a lambda coroutine called in place would leave its
// captures dangling once the full expression ends).
template <class F>
requires std::is_invocable_r_v<asio::awaitable<void>, F&> Task
spawn(const asio::any_io_executor& ex, std::string target, F body) {
  return spawn(ex, std::move(target),
               [](F fn) -> asio::awaitable<void> { co_await fn(); }(std::move(body)));
}

template <class F>
requires std::is_invocable_r_v<asio::awaitable<void>, F&> Task spawn(asio::io_context& io,
                                                                     std::string target, F body) {
  return spawn(io.get_executor(), std::move(target), std::move(body));
}

}  // namespace quillmere::base::async
