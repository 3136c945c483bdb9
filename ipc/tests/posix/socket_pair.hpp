#pragma once
// A connected Unix socket pair for the frame reader's and writer's tests, with the bytes of
// length-prefixed frames. The reader's and the writer's coroutines, the heavy part of a compile,
// are each instantiated only by the tests that run them.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/ipc/connection.hpp"

namespace quillmere::ipc::frames_testing {

using Socket = asio::local::stream_protocol::socket;

// A length prefix (little-endian) of `length` and then `body`, whatever its length.
std::vector<std::uint8_t> prefixed(std::uint32_t length, std::string_view body);
// The frame of `body`.
std::vector<std::uint8_t> framed(std::string_view body);

inline constexpr std::string_view ping = R"({"id":5,"request":{"type":"Ping"}})";

// A reply whose body is `size` bytes long.
NodeFrame reply_of_size(std::size_t size);

// A connected pair: the client end writes what a test sends, the service end is read.
struct Pipe {
  asio::io_context io;
  Socket client{io};
  Socket service{io};
  Pipe();

  template <class T>
  void spawn(asio::awaitable<T> body, std::optional<T>& out) {
    asio::co_spawn(io, std::move(body), [&out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
  }
  void spawn(asio::awaitable<void> body);
  // Sends the bytes in pieces of `step` bytes, letting the reader run between them, then
  // optionally closes the client end.
  void send(std::vector<std::uint8_t> bytes, std::size_t step, bool close_after);
};

}  // namespace quillmere::ipc::frames_testing
