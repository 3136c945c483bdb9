// The Configurator pipe on Linux: a Unix domain socket, its server identified by the peer
// credentials of the socket.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "quillmere/base/clock.hpp"
#include "quillmere/base/pipe_path.hpp"
#include "quillmere/configurator_kit/unix_socket.hpp"

namespace quillmere::configurator_kit {

namespace {

using Protocol = asio::local::stream_protocol;
namespace clock = base::clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// How often an absent or busy socket is tried again while the connect time-out runs.
constexpr auto retry_every = std::chrono::milliseconds(10);

LinkError stream_failure(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return LinkError::cancelled();
  if (ec == asio::error::bad_descriptor) return {LinkError::Kind::Disposed, ec.message(), {}};
  return {LinkError::Kind::Io, ec.message(), {}};
}

// The connection's reader and its senders use the stream from different threads of a pool, and
// asio's socket is not safe to use from two threads at once. So the socket's asio operations are
// the reader's alone: a read is the reader's own asio read, completed on the reader's executor,
// so an answer is read on the thread the socket's readiness woke, with no strand to hop to and
// back. A write sends what the socket takes at once with a plain non-blocking send on the
// caller's thread, which touches nothing of asio's; only when the socket is full does it wait
// for room, through a descriptor of the same socket of its own (one write at a time, under the
// connection's write lock).
class SocketStream final : public PipeStream {
 public:
  explicit SocketStream(Protocol::socket socket) : socket_(std::move(socket)) {}
  ~SocketStream() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

  asio::awaitable<LinkResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) {
      // A read that a close() ended is the end of the stream.
      if (closed_.load()) co_return std::size_t{0};
      co_return std::unexpected(stream_failure(ec));
    }
    co_return n;
  }

  asio::awaitable<LinkResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    if (closed_.load())
      co_return std::unexpected(LinkError{LinkError::Kind::Disposed, "the pipe is closed", {}});
    std::optional<asio::posix::stream_descriptor> room;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!room) {
          const int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
          if (fd < 0)
            co_return std::unexpected(
                stream_failure(std::error_code(errno, asio::error::get_system_category())));
          auto executor = co_await asio::this_coro::executor;
          room.emplace(executor, fd);
        }
        // Not cancellable once started: a frame is written whole or the stream is broken.
        auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple);
        auto [ec] = co_await room->async_wait(asio::posix::descriptor_base::wait_write, token);
        if (ec) co_return std::unexpected(stream_failure(ec));
        continue;
      }
      co_return std::unexpected(stream_failure(
          std::error_code(n < 0 ? errno : EPIPE, asio::error::get_system_category())));
    }
    co_return LinkResult<void>();
  }

  void close() override {
    // shutdown, unlike closing the descriptor, is safe while another thread reads or writes.
    if (!closed_.exchange(true)) ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

 private:
  Protocol::socket socket_;
  std::atomic<bool> closed_{false};
};

// The service's socket must be served by root; any other socket by this user or by root (a
// console Node of this user, or the service at a socket named by QUILLMERE_IPC).
LinkResult<void> check_server(Protocol::socket& socket, bool service) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return std::unexpected(
        LinkError{LinkError::Kind::Io, "could not read the pipe server's identity", {}});
  if (peer.uid == 0 || (!service && peer.uid == ::geteuid())) return {};
  return std::unexpected(
      LinkError{LinkError::Kind::AccessDenied,
                "the pipe is served by another user (uid " + std::to_string(peer.uid) + ")",
                {}});
}

bool absent_or_busy(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec.value() == ENOENT;
}

}  // namespace

std::unique_ptr<PipeStream> unix_socket_stream(Protocol::socket socket) {
  return std::make_unique<SocketStream>(std::move(socket));
}

std::string resolve_pipe_name() {
  const char* named = std::getenv("QUILLMERE_IPC");
  if (named != nullptr && *named != '\0') return named;
  return base::default_pipe_name();
}

asio::awaitable<LinkResult<std::unique_ptr<PipeStream>>> open_pipe(std::string name) {
  auto executor = co_await asio::this_coro::executor;
  const bool service = name == base::default_pipe_name();
  if (name.empty())
    co_return std::unexpected(LinkError{LinkError::Kind::NotFound, "the pipe has no name", {}});
  std::optional<Protocol::endpoint> endpoint;
  try {
    endpoint.emplace(name);
  } catch (const std::system_error& e) {
    co_return std::unexpected(LinkError{LinkError::Kind::NotFound, e.what(), {}});
  }
  const auto until = clock::Clock::now() + std::chrono::milliseconds(pipe_connect_timeout_ms);
  for (;;) {
    Protocol::socket socket(executor);
    auto [ec] = co_await socket.async_connect(*endpoint, use_tuple);
    if (!ec) {
      auto checked = check_server(socket, service);
      if (!checked) co_return std::unexpected(std::move(checked).error());
      co_return unix_socket_stream(std::move(socket));
    }
    if (ec == asio::error::operation_aborted) co_return std::unexpected(LinkError::cancelled());
    if (ec == asio::error::access_denied || ec == asio::error::no_permission)
      co_return std::unexpected(LinkError{LinkError::Kind::AccessDenied, ec.message(), {}});
    if (ec.value() == ENOTDIR)
      co_return std::unexpected(LinkError{LinkError::Kind::NotFound, ec.message(), {}});
    if (!absent_or_busy(ec))
      co_return std::unexpected(LinkError{LinkError::Kind::Io, ec.message(), {}});
    const auto now = clock::Clock::now();
    if (now >= until)
      co_return std::unexpected(
          LinkError{LinkError::Kind::Timeout, "the pipe " + name + " did not open in time", {}});
    clock::Timer timer(executor, std::min<clock::Duration>(retry_every, until - now));
    auto [waited] = co_await timer.async_wait(use_tuple);
    if (waited) co_return std::unexpected(LinkError::cancelled());
  }
}

}  // namespace quillmere::configurator_kit
