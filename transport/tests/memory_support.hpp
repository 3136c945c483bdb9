#pragma once
// Runs coroutines of a test to completion on one io_context, with a bound on time so that a
// coroutine waiting forever fails the test instead of hanging it.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <quillmere/base/testing/kept_outcome.hpp>

namespace quillmere::transport::testing {

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work,
         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto kept = base::testing::spawn_kept(io, std::move(work));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!kept->done && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_for(std::chrono::milliseconds(100)) == 0 && io.stopped()) break;
  }
  return kept->take();
}

}  // namespace quillmere::transport::testing
