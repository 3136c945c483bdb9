#include "posix/socket_pair.hpp"

#include <algorithm>
#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quillmere::ipc::frames_testing {

std::vector<std::uint8_t> prefixed(std::uint32_t length, std::string_view body) {
  std::vector<std::uint8_t> out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<std::uint8_t> framed(std::string_view body) {
  return prefixed(static_cast<std::uint32_t>(body.size()), body);
}

NodeFrame reply_of_size(std::size_t size) {
  const std::string shell = R"({"id":1,"response":{"type":"ElevationNonce","data":""}})";
  return NodeFrame::reply(1, payload::ElevationNonce{std::string(size - shell.size(), 'n')});
}

Pipe::Pipe() { asio::local::connect_pair(client, service); }

void Pipe::spawn(asio::awaitable<void> body) {
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

void Pipe::send(std::vector<std::uint8_t> bytes, std::size_t step, bool close_after) {
  spawn([](Socket& s, std::vector<std::uint8_t> b, std::size_t step,
           bool close) -> asio::awaitable<void> {
    for (std::size_t at = 0; at < b.size(); at += step) {
      const std::size_t n = std::min(step, b.size() - at);
      co_await asio::async_write(s, asio::buffer(b.data() + at, n), asio::use_awaitable);
      co_await asio::post(s.get_executor(), asio::use_awaitable);
    }
    if (close) s.close();
  }(client, std::move(bytes), step, close_after));
}

}  // namespace quillmere::ipc::frames_testing
