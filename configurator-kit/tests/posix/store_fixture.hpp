#pragma once
// The Node store against services the test plays by hand: each connection attempt of the store
// is a failure the test queued or a socket pair whose service end the test takes, and the store
// runs its loop on one pool thread.

#include <gtest/gtest.h>

#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fake_service.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit::testing {

// A Status event's data with every member the reader requires.
std::string status(bool running);

NodeEvent event(const std::string& json);

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every connection attempt of the store is either a failure the test queued or a fresh socket
// pair whose service end the test takes.
class Services {
 public:
  explicit Services(asio::io_context& io) : io_(io) {}
  NodeConnector connector();
  void fail_next(LinkError e);
  FakeService next(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LinkError> failures_;
  std::deque<FakeService> services_;
};

// A store on one pool thread, its loop running until the fixture ends.
struct Running {
  base::testing::ThreadPool pool{1};
  Services services{pool.io};
  NodeStore store{pool.io.get_executor(), services.connector(), std::chrono::milliseconds(20)};
  std::atomic<int> changed{0};
  asio::cancellation_signal cancel;
  std::future<void> loop;

  Running();
  ~Running();
  void run();
  // Serves a new connection's Subscribe with Ok.
  FakeService subscribed();
  void stop();

  template <class T>
  T ask(asio::awaitable<T> op) {
    return start(pool.io, std::move(op)).get();
  }
};

// "code: detail" of a failure, or "none".
std::string detail(const std::optional<IpcFailure>& f);

}  // namespace quillmere::configurator_kit::testing
