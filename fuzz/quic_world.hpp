#pragma once
// The world of the QUIC fuzz targets: a listening endpoint, a second one that dials it, and time
// that is virtual, so the time-outs of half-open connections an input started pass in an instant.
// After each input the server must still complete a handshake and carry a byte over the new
// connection; whatever the input did, the endpoint neither crashed nor stopped serving.
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <quillmere/base/clock.hpp>
#include <quillmere/base/log.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <stdexcept>
#include <vector>

namespace quillmere::fuzz {

struct QuicWorld {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  std::shared_ptr<transport::Endpoint> server;
  std::shared_ptr<transport::Endpoint> client;
  asio::ip::udp::endpoint target;

  QuicWorld() {
    base::log::set_filter("error");
    auto server_id = transport::endpoint::create_identity();
    auto client_id = transport::endpoint::create_identity();
    if (!server_id || !client_id) throw std::runtime_error("identity");
    auto s = transport::endpoint::bind(io.get_executor(), *server_id,
                                       base::SocketAddr::v4({127, 0, 0, 1}, 0));
    auto c = transport::endpoint::bind(io.get_executor(), *client_id,
                                       base::SocketAddr::v4({127, 0, 0, 1}, 0));
    if (!s || !c) throw std::runtime_error("bind");
    server = s->endpoint;
    client = c->endpoint;
    target = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), s->local.port());
  }

  // Dials the server, accepts there and carries one byte; true when all of it worked.
  asio::awaitable<bool> handshake() {
    auto dialed = co_await transport::endpoint::connect(*client, server->local_address());
    if (!dialed) co_return false;
    auto accepted = co_await server->accept();
    if (!accepted) co_return false;
    auto out = co_await (*dialed)->open_uni();
    if (!out) co_return false;
    std::vector<std::uint8_t> byte{42};
    auto written = co_await (*out)->write_all(byte);
    if (!written) co_return false;
    auto finished = co_await (*out)->finish();
    if (!finished) co_return false;
    auto in = co_await (*accepted)->accept_uni();
    if (!in) co_return false;
    auto all = co_await (*in)->read_to_end(2);
    (*dialed)->close(0, "");
    co_return all.has_value() && *all == byte;
  }

  // Aborts unless the server still serves; then lets whatever the input started time out.
  void check_serving() {
    std::optional<bool> ok;
    asio::co_spawn(io, handshake(), [&](std::exception_ptr e, bool value) { ok = !e && value; });
    for (int i = 0; i < 1000 && !ok; ++i) base::clock::advance(io, std::chrono::milliseconds(10));
    if (!ok || !*ok) std::abort();
    base::clock::advance(io, std::chrono::seconds(5));
  }
};

}  // namespace quillmere::fuzz
