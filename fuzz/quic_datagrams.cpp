// Anyone on the LAN can send a Node's endpoint any datagram. Whatever arrives, the endpoint must
// neither crash nor stop serving: after each input's datagrams it still completes a handshake and
// carries a byte over the new connection.
//
// An input is a sequence of datagrams, each a two-byte big-endian length and that many bytes (the
// last one takes what is left). Time is virtual, so the time-outs of half-open connections the
// input may have started pass in an instant.
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <quillmere/base/clock.hpp>
#include <quillmere/base/log.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <span>
#include <stdexcept>
#include <vector>

namespace {

using namespace quillmere;

struct World {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  std::shared_ptr<transport::Endpoint> server;
  std::shared_ptr<transport::Endpoint> client;
  asio::ip::udp::socket stray{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::udp::endpoint target;

  World() {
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::size_t len = rest.size();
    if (rest.size() >= 2) {
      len = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
      rest = rest.subspan(2);
    }
    std::error_code ignored;
    world.stray.send_to(asio::buffer(rest.data(), len), world.target, 0, ignored);
    rest = rest.subspan(len);
  }
  base::clock::run_ready(world.io);

  std::optional<bool> ok;
  asio::co_spawn(world.io, world.handshake(),
                 [&](std::exception_ptr e, bool value) { ok = !e && value; });
  for (int i = 0; i < 1000 && !ok; ++i)
    base::clock::advance(world.io, std::chrono::milliseconds(10));
  if (!ok || !*ok) std::abort();
  // Whatever the input started times out before the next one.
  base::clock::advance(world.io, std::chrono::seconds(5));
  return 0;
}
