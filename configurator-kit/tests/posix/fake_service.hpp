#pragma once
// A service the test thread plays by hand over one end of a socket pair, for what a real Node
// never does: garbage, oversized headers, answers out of order or of the wrong type, a close in
// the middle of a frame, delays. The Configurator's connection runs on the other end.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/base/json_write.hpp"
#include "quillmere/base/testing/thread_pool.hpp"
#include "quillmere/configurator_kit/connection.hpp"
#include "quillmere/configurator_kit/unix_socket.hpp"
#include "quillmere/service_testing/core_process.hpp"

namespace quillmere::configurator_kit::testing {

// The frame of a body as bytes.
inline std::string framed(std::string_view body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  out += body;
  return out;
}
inline std::string header(std::uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

// The service's end, driven with blocking calls from the test thread.
class FakeService {
 public:
  FakeService() = default;
  explicit FakeService(int fd) : fd_(fd) {}
  FakeService(FakeService&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}
  FakeService& operator=(FakeService&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      buffer_ = std::move(o.buffer_);
    }
    return *this;
  }
  ~FakeService() { close(); }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  void send_raw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void send(std::string_view body) { send_raw(framed(body)); }
  void answer(std::uint64_t id, std::string_view response) {
    send("{\"id\":" + std::to_string(id) + ",\"response\":" + std::string(response) + "}");
  }
  void push(std::string_view event) { send("{\"event\":" + std::string(event) + "}"); }

  // The next request frame's body; "" when none came within the limit or the client closed.
  std::string next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return service::testing::next_frame(fd_, buffer_, limit);
  }
  // Whether the client closed its end (reads give the end) within the limit.
  bool client_closed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The id a request body carries.
inline std::uint64_t id_of(const std::string& body) {
  const auto at = body.find("\"id\":");
  return at == std::string::npos ? 0 : std::stoull(body.substr(at + 5));
}

// A connected pair: the Configurator's stream (for the pool's io) and the service's end.
struct SocketPair {
  std::unique_ptr<PipeStream> client;
  FakeService service;
};
inline SocketPair socket_pair(asio::io_context& io) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  asio::local::stream_protocol::socket s(io);
  s.assign(asio::local::stream_protocol(), fds[0]);
  return SocketPair{unix_socket_stream(std::move(s)), FakeService(fds[1])};
}

// Starts a coroutine on the pool and gives its future result.
template <class T>
std::future<T> start(asio::io_context& io, asio::awaitable<T> work) {
  return asio::co_spawn(io, std::move(work), asio::use_future);
}

// Events a handler received, in order.
class EventLog {
 public:
  NodeConnection::EventHandler handler() {
    return [this](const NodeEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
  }
  std::vector<NodeEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<NodeEvent> events_;
};

}  // namespace quillmere::configurator_kit::testing
