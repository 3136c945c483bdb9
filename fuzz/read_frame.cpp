// The bytes a local client sends on its pipe, read frame by frame until the client is gone or a
// frame fails. Besides never crashing, the reader may hold no more memory than the bytes that
// arrived justify: a length prefix announcing a large body reserves nothing up front.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quillmere/ipc/connection.hpp>
#include <vector>

#include "heap_peak.hpp"

namespace {

// The reader's first body buffer, the decoded frames (a few allocations per input byte) and the
// socket machinery.
constexpr std::size_t bytes_per_input_byte = 256;
constexpr std::size_t fixed_allowance = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_heap::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::ipc;
  using Socket = asio::local::stream_protocol::socket;
  asio::io_context io;
  Socket client(io);
  Socket service(io);
  asio::local::connect_pair(client, service);
  std::vector<std::uint8_t> bytes(data, data + size);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
        client.close();
      },
      [](std::exception_ptr) {});

  fuzz_heap::live_bytes = 0;
  fuzz_heap::within_bound(size, bytes_per_input_byte, fixed_allowance, [&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto read = co_await connection::read_frame(service);
            if (!std::holds_alternative<RequestFrame>(read)) break;
          }
        },
        [](std::exception_ptr e) {
          if (e) std::abort();
        });
    io.run();
  });
  return 0;
}
