// The bytes the service sends the Configurator, read by one connection until the stream ends:
// every frame decoded, answers matched against a waiting request, events applied to a Node
// store. Nothing a service sends may crash the Configurator.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <quillmere/configurator_kit/store.hpp>
#include <quillmere/configurator_kit/unix_socket.hpp>
#include <string>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::configurator_kit;
  asio::io_context io;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  asio::local::stream_protocol::socket client(io);
  client.assign(asio::local::stream_protocol(), fds[0]);
  NodeStore store(io.get_executor(), NodeConnector{}, std::chrono::seconds(1));
  auto connection = NodeConnection::open(io.get_executor(), unix_socket_stream(std::move(client)),
                                         [&](const NodeEvent& e) { store.apply(e); });
  // The service's side writes the input and closes; a writer thread keeps a large input from
  // filling the socket before the reader runs.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto asking = connection->request_async("Ping", std::nullopt);
        co_await std::move(asking);
        auto disposing = connection->dispose_async();
        co_await std::move(disposing);
      },
      asio::detached);
  io.run();
  writer.join();
  return 0;
}
