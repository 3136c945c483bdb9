#pragma once
// The answering half of the recording stores of the tests: every request is kept in order and
// answered by the next queued answer (none left: success at once), after that answer's delay on
// the injectable clock.

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/group_records.hpp"

namespace quillmere::configurator_kit::testing {

template <class Request>
struct RecordedAnswers {
  std::vector<Request> sent;
  struct Answer {
    std::optional<IpcFailure> failure;
    std::chrono::nanoseconds after{0};
  };
  std::deque<Answer> answers;

  asio::awaitable<std::optional<IpcFailure>> answer(Request r) {
    sent.push_back(std::move(r));
    Answer a;
    if (!answers.empty()) {
      a = std::move(answers.front());
      answers.pop_front();
    }
    if (a.after.count() > 0) {
      auto executor = co_await asio::this_coro::executor;
      base::clock::Timer timer(executor);
      timer.expires_after(a.after);
      auto waiting = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
    }
    co_return a.failure;
  }
};

}  // namespace quillmere::configurator_kit::testing
