#include "posix/pipe_fixture.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "quillmere/base/async/error.hpp"

namespace quillmere::ipc::testing {

Client::Client(const std::filesystem::path& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::send_raw(std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Client::send(std::uint64_t id, std::string_view request) {
  const std::string body =
      "{\"id\":" + std::to_string(id) + ",\"request\":" + std::string(request) + "}";
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(body.size() >> (8 * i));
  send_raw(bytes + body);
}

bool Client::drain() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      closed_ = true;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      closed_ = true;
      break;
    }
    bytes_.append(buffer, static_cast<std::size_t>(n));
  }
  while (bytes_.size() >= 4) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= std::uint32_t(std::uint8_t(bytes_[i])) << (8 * i);
    if (bytes_.size() < 4 + length) break;
    frames_.push_back(bytes_.substr(4, length));
    bytes_.erase(0, 4 + length);
  }
  return closed_;
}

std::vector<std::string> Client::take() {
  drain();
  return std::exchange(frames_, {});
}

PipeTest::PipeTest() = default;

PipeTest::~PipeTest() {
  if (server_.task.valid()) server_.task.abort();
  settle();
}

PipeTest::Server PipeTest::start_server(std::filesystem::path path) {
  if (path.empty()) path = socket_;
  auto result = std::make_shared<std::optional<server::ServerError>>();
  auto task = base::async::spawn(io_, "test",
                                 [service = service_, result, path]() -> asio::awaitable<void> {
                                   auto running = server::run_console_pipe(path.string(), service);
                                   *result = co_await std::move(running);
                                 });
  settle();
  return {std::move(task), std::move(result)};
}

PipeTest::Server PipeTest::start_pipe(server::PipeOptions options) {
  auto result = std::make_shared<std::optional<server::ServerError>>();
  auto task = base::async::spawn(io_, "test",
                                 [service = service_, result, options]() -> asio::awaitable<void> {
                                   auto running = server::run_pipe(options, service);
                                   *result = co_await std::move(running);
                                 });
  settle();
  return {std::move(task), std::move(result)};
}

void PipeTest::settle() {
  base::clock::run_ready(io_);
  // Real input written by a client in this thread is already in the kernel; one more round
  // lets the reactor see what the first round's handlers made ready.
  base::clock::run_ready(io_);
}

void PipeTest::advance(base::clock::Duration d) {
  base::clock::advance(io_, d);
  settle();
}

std::vector<std::string> PipeTest::frames(Client& client, std::size_t count) {
  std::vector<std::string> got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    settle();
    const bool closed = client.drain();
    auto more = client.take();
    got.insert(got.end(), more.begin(), more.end());
    if (got.size() >= count || closed) break;
    io_.run_one_for(std::chrono::milliseconds(1));
  }
  return got;
}

}  // namespace quillmere::ipc::testing
