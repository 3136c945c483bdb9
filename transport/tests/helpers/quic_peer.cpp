// A QUIC peer in its own process, for the endpoint tests.
//
//   transport_quic_peer CERT_HEX KEY_HEX [DIAL_PORT]
//
// Binds 127.0.0.1:0 with the given certificate and key and prints "port N". Every accepted
// connection is reported as "accepted HEX" (the SHA-256 of the peer's first certificate, or
// "none") and every bidirectional stream it opens is echoed back until its end. With DIAL_PORT
// it also dials 127.0.0.1:DIAL_PORT once, prints "dialed HEX" and keeps that connection open.
// It exits when its standard input closes.
#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <string>
#include <thread>
#include <vector>

using namespace quillmere;

namespace {

std::vector<std::uint8_t> from_hex(const char* text) {
  std::vector<std::uint8_t> out;
  for (const char* p = text; p[0] && p[1]; p += 2)
    out.push_back(std::stoi(std::string(p, 2), nullptr, 16));
  return out;
}

std::string fingerprint_hex(const transport::Connection& c) {
  auto fingerprint = transport::endpoint::peer_fingerprint(c);
  return fingerprint ? fingerprint->hex() : "none";
}

// A failing task ends the whole peer loudly instead of vanishing.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

asio::awaitable<void> echo(transport::BiStream s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.recv->read(buf);
    if (!n || *n == 0) break;
    auto w = co_await s.send->write_all(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)co_await s.send->finish();
}

asio::awaitable<void> serve_connection(std::shared_ptr<transport::Connection> c) {
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo(std::move(*s)), rethrow);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<transport::Endpoint> ep) {
  for (;;) {
    auto c = co_await ep->accept();
    if (!c) co_return;
    say("accepted " + fingerprint_hex(**c));
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, serve_connection(*c), rethrow);
  }
}

asio::awaitable<void> dial_once(std::shared_ptr<transport::Endpoint> ep, std::uint16_t port,
                                std::shared_ptr<transport::Connection>& keep) {
  auto c = co_await transport::endpoint::connect(*ep, base::SocketAddr::v4({127, 0, 0, 1}, port));
  if (!c) {
    say("dial failed " + c.error().text());
    co_return;
  }
  keep = *c;
  say("dialed " + fingerprint_hex(**c));
  co_await serve_connection(*c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  transport::NodeIdentity id{from_hex(argv[1]), from_hex(argv[2])};
  asio::io_context io;
  auto bound =
      transport::endpoint::bind(io.get_executor(), id, base::SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!bound) {
    say("bind failed " + bound.error().text());
    return 1;
  }
  say("port " + std::to_string(bound->local.port()));
  asio::co_spawn(io, accept_loop(bound->endpoint), rethrow);
  std::shared_ptr<transport::Connection> dialed;
  if (argc > 3)
    asio::co_spawn(
        io, dial_once(bound->endpoint, static_cast<std::uint16_t>(std::atoi(argv[3])), dialed),
        rethrow);
  // Standard input closing (the test ended or died) stops the peer. A plain blocking read on a
  // thread of its own does this the same way on every system.
  std::thread([&io] {
    char sink[64];
    while (std::fread(sink, 1, sizeof sink, stdin) > 0) {
    }
    asio::post(io, [&io] { io.stop(); });
  }).detach();
  io.run();
  return 0;
}
