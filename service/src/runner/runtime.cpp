#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/service/runner.hpp"

namespace quillmere::service {
namespace {

// Every runtime this process started. A runtime is not taken apart: the process ends right after
// it stops, and what still waits then (a Configurator's connection, its writer) needs nothing of
// its destructors; taking it apart would only add to the time the exit takes. It is kept here,
// not by a pointer on the stack of run_on_runtime alone, so that it and what it still holds stay
// reachable to the end of the process: kept rather than lost, which is what a leak check at exit
// (LeakSanitizer) tells apart.
std::mutex kept_mutex;
std::vector<asio::io_context*>* kept_runtimes = nullptr;

asio::io_context& new_runtime(unsigned workers) {
  auto io = std::make_unique<asio::io_context>(static_cast<int>(workers));
  std::lock_guard lock(kept_mutex);
  if (!kept_runtimes) kept_runtimes = new std::vector<asio::io_context*>;
  kept_runtimes->push_back(io.get());
  return *io.release();
}

// The loop runs on one thread. Its work is short handlers between waits (the Mesh connections,
// the pipe, the Node); more threads on one io_context only hand each wake-up from the thread that
// took it off epoll to another one (a futex wake and a context switch per hop), which made a pipe
// Ping cost several times its work and an idle Group several context switches per datagram.
// Work that blocks goes to its own pool, which stays apart from the loop.
constexpr unsigned loop_threads = 1;
constexpr unsigned blocking_threads = 2;

}  // namespace

std::expected<void, std::string> run_on_runtime(RunnerBody body) {
  const unsigned workers = loop_threads;
  asio::io_context& io = new_runtime(workers);
  asio::thread_pool blocking(blocking_threads);
  std::expected<void, std::string> result;
  bool ended = false;
  auto runner = base::async::spawn(io, std::string(core_target), [&]() -> asio::awaitable<void> {
    auto running = body(blocking.get_executor());
    auto outcome = co_await std::move(running);
    result = std::move(outcome);
    ended = true;
    io.stop();
  });
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  } catch (const std::exception& e) {
    io.stop();
    for (auto& t : threads) t.join();
    return std::unexpected(fmt::format("could not start the runtime: {}", e.what()));
  }
  io.run();
  for (auto& t : threads) t.join();
  blocking.join();
  if (!ended) return std::unexpected(std::string("the runner failed"));
  return result;
}

}  // namespace quillmere::service
