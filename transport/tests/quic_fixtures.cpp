#include "quic_fixtures.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace quillmere::transport::quic_test {

asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> dial(
    Endpoint& from, Endpoint& to) {
  co_return co_await dial(from, to, to.local_address());
}

asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> dial(
    Endpoint& from, Endpoint& to, base::SocketAddr via) {
  auto dialed = co_await endpoint::connect(from, via);
  if (!dialed) throw std::runtime_error(dialed.error().text());
  auto accepted = co_await to.accept();
  if (!accepted) throw std::runtime_error("nothing accepted");
  co_return std::make_pair(*dialed, *accepted);
}

Relay::Relay(asio::io_context& io, std::uint16_t target_port)
    : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      target_(asio::ip::make_address("127.0.0.1"), target_port) {
  asio::co_spawn(io, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

asio::awaitable<void> Relay::run() {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto receiving = socket_.async_receive_from(asio::buffer(buf), from,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(receiving);
    if (ec) co_return;
    std::error_code ignored;
    if (from == target_) {
      if (!dialer_ || drop_to_dialer) continue;
      ++to_dialer;
      socket_.send_to(asio::buffer(buf.data(), n), *dialer_, 0, ignored);
    } else {
      dialer_ = from;
      if (drop_to_target) continue;
      ++to_target;
      socket_.send_to(asio::buffer(buf.data(), n), target_, 0, ignored);
    }
  }
}

asio::awaitable<bool> carry(Connection& from, Connection& to, std::vector<std::uint8_t> data) {
  auto out = co_await from.open_bi();
  if (!out) co_return false;
  auto w = co_await out->send->write_all(data);
  if (!w) co_return false;
  auto in = co_await to.accept_bi();
  if (!in) co_return false;
  std::vector<std::uint8_t> got(data.size());
  auto r = co_await in->recv->read_exact(got);
  co_return r.has_value() && got == data;
}

}  // namespace quillmere::transport::quic_test
