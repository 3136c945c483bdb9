#pragma once
// Blocking work (a network query, a call that waits for another process) never runs on the
// threads that drive the coroutines: it is handed to a pool for blocking work and awaited there.
// The awaiting coroutine can be aborted while the job runs; the job then finishes on its own and
// its result is dropped.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "quillmere/base/async/channel.hpp"

namespace quillmere::base::async {

// The failure of the job itself: it threw, or the pool dropped it without running it.
inline constexpr std::string_view blocking_job_cancelled = "the blocking job was cancelled";
// "the blocking job failed: {what}"
std::string blocking_job_failed(std::string_view what);

// Runs fn() on `pool` and waits for its result without blocking the caller's thread. Build the job
// and the awaitable in statements of their own (auto waiting = run_blocking(pool, std::move(job));
// co_await std::move(waiting)): g++ 12 destroys temporaries of a co_await expression twice.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) asio::awaitable<std::expected<R, std::string>> run_blocking(
    asio::any_io_executor pool, F fn) {
  using Result = std::expected<R, std::string>;
  auto [sender, receiver] = bounded_channel<Result>(1);
  asio::post(pool, [sender = std::move(sender), fn = std::move(fn)]() mutable {
    Result result = [&]() -> Result {
      try {
        return Result(fn());
      } catch (const std::exception& e) {
        return std::unexpected(blocking_job_failed(e.what()));
      } catch (...) {
        return std::unexpected(blocking_job_failed("an unknown exception"));
      }
    }();
    // The waiter may be gone (aborted): the result is dropped then.
    (void)sender.try_send(std::move(result));
  });
  auto received = co_await receiver.recv();
  if (!received) co_return std::unexpected(std::string(blocking_job_cancelled));
  co_return std::move(*received);
}

}  // namespace quillmere::base::async
