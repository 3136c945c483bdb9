#include "quillmere/base/async/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <atomic>
#include <exception>
#include <mutex>

#include "quillmere/base/async/wakeup.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::base::async {

namespace detail {

struct TaskState {
  TaskState(asio::strand<asio::any_io_executor> s, std::string t)
      : strand(std::move(s)), target(std::move(t)) {}

  asio::strand<asio::any_io_executor> strand;
  std::string target;
  asio::cancellation_signal cancel;  // used on the strand only

  mutable std::mutex mutex;
  std::optional<TaskOutcome> outcome;
  bool abort_requested = false;
  Listeners joiners;

  // select-source view of the finish, for join()
  struct Finish {
    using select_result = TaskOutcome;
    TaskState& s;
    std::optional<TaskOutcome> try_select() {
      std::lock_guard lock(s.mutex);
      return s.outcome;
    }
    void listen(const std::shared_ptr<Wakeup>& w) {
      s.joiners.listen(s.mutex, w, [&] { return s.outcome.has_value(); });
    }
    void unlisten(const std::shared_ptr<Wakeup>& w) { s.joiners.unlisten(s.mutex, w); }
  };
};

}  // namespace detail

std::string_view text(TaskOutcome o) {
  switch (o) {
    case TaskOutcome::Completed:
      return "completed";
    case TaskOutcome::Aborted:
      return "aborted";
    case TaskOutcome::Failed:
      return "failed";
  }
  return "failed";
}

namespace {

// The unwinding that abort() causes: operation_aborted, also when it arrives wrapped by the
// awaitable operators (all branches of `a || b` were cancelled, so both threw).
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& err) {
    return err.first_exception() && is_abort(err.first_exception());
  } catch (...) {
  }
  return false;
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& err) {
    // The first failure of `a || b` / `a && b` says more than "multiple exceptions".
    if (err.first_exception()) return describe(err.first_exception());
    return err.what();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
  }
  return "unknown exception";
}

TaskOutcome classify(detail::TaskState& s, const std::exception_ptr& e) {
  if (!e) return TaskOutcome::Completed;
  bool aborting = false;
  {
    std::lock_guard lock(s.mutex);
    aborting = s.abort_requested;
  }
  if (aborting && is_abort(e)) {
    log::debug(s.target, "task aborted");
    return TaskOutcome::Aborted;
  }
  log::error(s.target, "task failed", {log::field("error", describe(e))});
  return TaskOutcome::Failed;
}

}  // namespace

Task spawn(const asio::any_io_executor& ex, std::string target, asio::awaitable<void> body) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(ex), std::move(target));
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   const TaskOutcome outcome = classify(*state, e);
                   Wakeups wake;
                   std::lock_guard lock(state->mutex);
                   state->outcome = outcome;
                   state->joiners.wake_all(wake);
                 }));
  return Task(state);
}

void Task::abort() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome) return;
    // Set before the cancellation is emitted, so that classify() counts the operation_aborted it
    // causes as an abort, and one the body let escape on its own as a failure.
    state_->abort_requested = true;
  }
  // A cancellation_signal is not thread-safe: it is emitted on the task's strand, where the body's
  // waits install their handlers into its slot.
  asio::post(state_->strand, [s = state_] {
    bool done = false;
    {
      std::lock_guard lock(s->mutex);
      done = s->outcome.has_value();
    }
    if (!done) s->cancel.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const { return outcome().has_value(); }

std::optional<TaskOutcome> Task::outcome() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

asio::awaitable<TaskOutcome> Task::join() const {
  auto s = state_;  // keeps the state alive for the whole wait
  detail::TaskState::Finish finish{*s};
  co_return co_await take(finish);
}

}  // namespace quillmere::base::async
