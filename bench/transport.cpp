// The QUIC endpoint next to TLS 1.3 over TCP (GnuTLS, blocking sockets, TCP_NODELAY) on 127.0.0.1:
// the round trip of a 64-byte framed message (p50 and p99), moving a 32 MiB Copy to the peer's
// application, and the handshake. In both transports the peer runs on its own thread, presents a
// certificate and asks for the client's, and the client presents one too.
//
// Goals: QUIC round trip p99 no worse than TLS over TCP; the Copy within 1.5x of it and at most
// 6 ms of CPU (both ends, the whole process) per MiB; the handshake no slower than before. The
// physical floors run in the same program: a blocking UDP echo of the same 64 bytes between two
// threads (no crypto, no framing) and a memcpy of 32 MiB.
//
// Both receivers take every Copy into one buffer kept from Copy to Copy. A fresh zeroed 32 MiB
// buffer costs its receiver about 20 ms of page faults before it reads on; TCP's socket buffers
// take several MiB meanwhile while a QUIC stream's window stops the sender after a few hundred
// KiB, so the ratio measured that allocation against each transport's buffering rather than the
// transports' rates.
//
// Each QUIC benchmark runs its whole loop inside one coroutine, as an application would, so that
// only the transport is measured and not a co_spawn per iteration. System calls per round trip are
// counted from outside, e.g. `perf stat -e 'syscalls:sys_enter_*'`.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <quillmere/protocol/frame.hpp>
#include <quillmere/transport/identity.hpp>
#include <quillmere/transport/quic_endpoint.hpp>
#include <quillmere/transport/streams.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tls_tcp.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreports the frees of inlined coroutine frames of lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kCopyBytes = 32 * 1024 * 1024;
constexpr std::size_t kCopyLimit = 33'619'968;
constexpr std::size_t kFrameBytes = 60;  // plus the 4-byte length prefix: 64 bytes on the wire

const transport::NodeIdentity& identity(int which) {
  static const auto ids = [] {
    std::vector<transport::NodeIdentity> v;
    for (int i = 0; i < 2; ++i) {
      auto id = transport::endpoint::create_identity();
      if (!id) throw std::runtime_error(id.error().text());
      v.push_back(*id);
    }
    return v;
  }();
  return ids.at(which);
}

std::vector<std::uint8_t> small_frame() {
  std::vector<std::uint8_t> f{'Q', 'L', 'M', 'R', 21};
  f.resize(kFrameBytes, 0x2a);
  return f;
}

std::vector<std::uint8_t> copy_payload() {
  std::vector<std::uint8_t> p(kCopyBytes);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 131);
  return p;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// CPU time of the whole process (every thread: both ends of the transfer), in milliseconds.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void report_cpu(benchmark::State& state, double cpu_ms) {
  const double mib = static_cast<double>(state.iterations()) * kCopyBytes / (1024.0 * 1024.0);
  state.counters["cpu_ms_per_MiB"] = cpu_ms / mib;
}

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// ---- QUIC -----------------------------------------------------------------------------------

// Runs a coroutine to completion on `io`, which the caller's thread drives.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  while (!out && !failure) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

struct QuicPeer {
  asio::io_context io;
  std::shared_ptr<transport::Endpoint> endpoint;
  std::thread thread;

  static asio::awaitable<void> echo_frames(transport::BiStream s) {
    for (;;) {
      auto frame = co_await transport::streams::read_frame(*s.recv);
      if (!frame) co_return;
      auto w = co_await transport::streams::write_frame(*s.send, *frame);
      if (!w) co_return;
    }
  }
  static asio::awaitable<void> take_copies(std::shared_ptr<transport::Connection> c) {
    // Received into a buffer of the Copy's size, kept from one Copy to the next, as the TLS peer
    // does.
    std::vector<std::uint8_t> all(kCopyBytes + 1);
    for (;;) {
      auto in = co_await c->accept_uni();
      if (!in) co_return;
      std::size_t got = 0;
      for (;;) {
        auto n = co_await (*in)->read(std::span(all).subspan(got));
        if (!n) co_return;
        if (*n == 0) break;
        got += *n;
        if (got > kCopyBytes) co_return;
      }
      if (got != kCopyBytes) co_return;
      auto out = co_await c->open_uni();
      if (!out) co_return;
      std::uint8_t done = 1;
      auto w = co_await (*out)->write_all(std::span(&done, 1));
      if (!w) co_return;
      auto f = co_await (*out)->finish();
      if (!f) co_return;
    }
  }
  static asio::awaitable<void> serve(std::shared_ptr<transport::Connection> c) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, take_copies(c), [](std::exception_ptr) {});
    for (;;) {
      auto s = co_await c->accept_bi();
      if (!s) co_return;
      asio::co_spawn(ex, echo_frames(std::move(*s)), [](std::exception_ptr) {});
    }
  }
  static asio::awaitable<void> accept_loop(std::shared_ptr<transport::Endpoint> ep) {
    for (;;) {
      auto c = co_await ep->accept();
      if (!c) co_return;
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, serve(*c), [](std::exception_ptr) {});
    }
  }

  QuicPeer() {
    auto bound = transport::endpoint::bind(io.get_executor(), identity(1),
                                           base::SocketAddr::v4({127, 0, 0, 1}, 0));
    if (!bound) throw std::runtime_error(bound.error().text());
    endpoint = bound->endpoint;
    asio::co_spawn(io, accept_loop(endpoint), [](std::exception_ptr) {});
    thread = std::thread([this] { io.run(); });
  }
  ~QuicPeer() {
    endpoint.reset();
    io.stop();
    thread.join();
  }
};

struct QuicClient {
  asio::io_context io;
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<transport::Connection> connection;

  explicit QuicClient(base::SocketAddr peer) {
    auto bound = transport::endpoint::bind(io.get_executor(), identity(0),
                                           base::SocketAddr::v4({127, 0, 0, 1}, 0));
    if (!bound) throw std::runtime_error(bound.error().text());
    endpoint = bound->endpoint;
    auto c = drive(io, transport::endpoint::connect(*endpoint, peer));
    if (!c) throw std::runtime_error(c.error().text());
    connection = *c;
  }
};

QuicPeer& quic_peer() {
  static QuicPeer peer;
  return peer;
}

void BM_RoundTrip64_Quic(benchmark::State& state) {
  QuicClient client(quic_peer().endpoint->local_address());
  auto bi = drive(client.io, client.connection->open_bi());
  if (!bi) return state.SkipWithError(bi.error().text().c_str());
  const auto frame = small_frame();
  std::vector<double> samples;
  auto ok = drive(client.io, [&]() -> asio::awaitable<bool> {
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto w = co_await transport::streams::write_frame(*bi->send, frame);
      if (!w) co_return false;
      auto back = co_await transport::streams::read_frame(*bi->recv);
      samples.push_back(micros_since(t0));
      if (!back || back->size() != frame.size()) co_return false;
    }
    co_return true;
  }());
  if (!ok) return state.SkipWithError("round trip failed");
  report(state, samples);
}

void BM_Copy32MiB_Quic(benchmark::State& state) {
  QuicClient client(quic_peer().endpoint->local_address());
  const auto payload = copy_payload();
  const double cpu0 = process_cpu_ms();
  auto ok = drive(client.io, [&]() -> asio::awaitable<bool> {
    for (auto _ : state) {
      auto out = co_await client.connection->open_uni();
      if (!out) co_return false;
      auto w = co_await (*out)->write_all(payload);
      if (!w) co_return false;
      auto f = co_await (*out)->finish();
      if (!f) co_return false;
      auto reply = co_await client.connection->accept_uni();
      if (!reply) co_return false;
      auto done = co_await (*reply)->read_to_end(1);
      if (!done || done->size() != 1) co_return false;
    }
    co_return true;
  }());
  if (!ok) return state.SkipWithError("copy failed");
  report_cpu(state, process_cpu_ms() - cpu0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}

void BM_Handshake_Quic(benchmark::State& state) {
  asio::io_context io;
  auto bound = transport::endpoint::bind(io.get_executor(), identity(0),
                                         base::SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!bound) return state.SkipWithError(bound.error().text().c_str());
  auto peer = quic_peer().endpoint->local_address();
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c = drive(io, transport::endpoint::connect(*bound->endpoint, peer));
    samples.push_back(micros_since(t0));
    if (!c) return state.SkipWithError(c.error().text().c_str());
    (*c)->close(0, "");
  }
  report(state, samples);
}

// ---- TLS 1.3 over TCP -------------------------------------------------------------------------

using bench_tls::recv_message;
using bench_tls::send_message;

// Echoes small messages and answers a Copy with one byte.
bench_tls::TlsPeer& tls_peer() {
  static bench_tls::TlsPeer peer(
      identity(1), kCopyLimit,
      [](const std::vector<std::uint8_t>& msg) -> std::optional<std::vector<std::uint8_t>> {
        if (msg.size() > 1024) return std::vector<std::uint8_t>{1};
        return msg;
      },
      true);
  return peer;
}

struct TlsClient : bench_tls::TlsClient {
  explicit TlsClient(std::uint16_t port) : bench_tls::TlsClient(identity(0), port) {}
};

void BM_RoundTrip64_TlsTcp(benchmark::State& state) {
  TlsClient client(tls_peer().port);
  const auto frame = small_frame();
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = send_message(client.session, frame.data(), frame.size());
    auto back = ok ? recv_message(client.session, kCopyLimit) : std::nullopt;
    samples.push_back(micros_since(t0));
    if (!back || back->size() != frame.size()) return state.SkipWithError("round trip failed");
  }
  report(state, samples);
}

void BM_Copy32MiB_TlsTcp(benchmark::State& state) {
  TlsClient client(tls_peer().port);
  const auto payload = copy_payload();
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    bool ok = send_message(client.session, payload.data(), payload.size());
    auto done = ok ? recv_message(client.session, kCopyLimit) : std::nullopt;
    if (!done || done->size() != 1) return state.SkipWithError("copy failed");
  }
  report_cpu(state, process_cpu_ms() - cpu0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}

void BM_Handshake_TlsTcp(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    TlsClient client(tls_peer().port);
    samples.push_back(micros_since(t0));
  }
  report(state, samples);
}

// ---- Physical floors ---------------------------------------------------------------------------

// Blocking UDP sockets on 127.0.0.1: the peer thread sends back every datagram it receives.
struct UdpEcho {
  int peer = -1;
  int client = -1;
  std::thread thread;

  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("udp socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("udp bind");
    return fd;
  }
  static sockaddr_in address_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }

  UdpEcho() : peer(bound_socket()), client(bound_socket()) {
    const sockaddr_in to = address_of(peer);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("udp connect");
    thread = std::thread([fd = peer] {
      std::uint8_t buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;  // the empty datagram that ends it
        ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    ::send(client, nullptr, 0, 0);
    thread.join();
    ::close(client);
    ::close(peer);
  }
};

void BM_RoundTrip64_UdpEchoFloor(benchmark::State& state) {
  UdpEcho echo;
  std::uint8_t out[kFrameBytes + 4];
  std::memset(out, 0x2a, sizeof out);
  std::uint8_t in[2048];
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sent = ::send(echo.client, out, sizeof out, 0);
    auto got = sent == sizeof out ? ::recv(echo.client, in, sizeof in, 0) : -1;
    samples.push_back(micros_since(t0));
    if (got != static_cast<ssize_t>(sizeof out)) return state.SkipWithError("echo failed");
  }
  report(state, samples);
}

// The same echo with both ends on asio's reactor, as our QUIC's are: each side waits for its
// socket's readiness in epoll and receives with a coroutine, so that the figure shows what the
// readiness loop itself costs beyond the blocking echo.
struct AsioUdpEcho {
  asio::io_context peer_io;
  asio::ip::udp::socket peer{peer_io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;

  static asio::awaitable<void> echo(asio::ip::udp::socket& s) {
    std::uint8_t buf[2048];
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      auto n = co_await s.async_receive_from(asio::buffer(buf), from,
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) co_return;  // the empty datagram that ends it
      co_await s.async_send_to(asio::buffer(buf, n), from,
                               asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  AsioUdpEcho() {
    asio::co_spawn(peer_io, echo(peer), asio::detached);
    thread = std::thread([this] { peer_io.run(); });
  }
  ~AsioUdpEcho() {
    asio::ip::udp::socket s(peer_io, asio::ip::udp::v4());
    s.send_to(asio::const_buffer(), peer.local_endpoint());
    thread.join();
  }
};

void BM_RoundTrip64_AsioUdpEcho(benchmark::State& state) {
  AsioUdpEcho echo;
  asio::io_context io;
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  client.connect(echo.peer.local_endpoint());
  std::vector<std::uint8_t> out(kFrameBytes + 4, 0x2a);
  std::vector<double> samples;
  auto ok = drive(io, [&]() -> asio::awaitable<bool> {
    std::uint8_t in[2048];
    for (auto _ : state) {
      auto t0 = Clock::now();
      std::error_code ec;
      auto sent = co_await client.async_send(asio::buffer(out),
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec || sent != out.size()) co_return false;
      auto got = co_await client.async_receive(asio::buffer(in),
                                               asio::redirect_error(asio::use_awaitable, ec));
      samples.push_back(micros_since(t0));
      if (ec || got != out.size()) co_return false;
    }
    co_return true;
  }());
  if (!ok) return state.SkipWithError("echo failed");
  report(state, samples);
}

void BM_Copy32MiB_MemcpyFloor(benchmark::State& state) {
  const auto payload = copy_payload();
  // Into one buffer kept across Copies, as both receivers above take them.
  std::vector<std::uint8_t> to(kCopyBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}

}  // namespace

// Each pair runs side by side: QUIC first, then TLS over TCP, then the floor.
BENCHMARK(BM_RoundTrip64_Quic)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip64_TlsTcp)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip64_UdpEchoFloor)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip64_AsioUdpEcho)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy32MiB_Quic)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy32MiB_TlsTcp)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy32MiB_MemcpyFloor)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handshake_Quic)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Handshake_TlsTcp)->Iterations(200)->Unit(benchmark::kMicrosecond);
