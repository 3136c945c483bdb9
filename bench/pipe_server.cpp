// The Configurator pipe server under load.
//
// PingRoundTrip: one client's Ping and its Pong over the server's Unix socket while 50 other
// connections are subscribed and receive a Status event every 5 ms; p50 and p99 of the round
// trip in microseconds. Its reference, RawEchoRoundTrip, is the same frame sent and echoed back
// over a Unix socket pair by a thread that only echoes: the floor any server on this socket has.
//
// SubscriptionTick: the 250 ms check of 50 subscribers of an idle Node (each gathers a snapshot
// and compares its ten parts, nothing is pushed), next to nlohmann-json writing those 50
// snapshots (what a server that pushed the whole picture at every tick would at least spend).
// CPU per tick divided by 250 ms is the share of one core that subscriptions cost. The
// subscription benchmarks are in pipe_server/subscriptions.cpp, the service in
// pipe_server/service.cpp.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "pipe_server/service.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/random.hpp"
#include "quillmere/ipc/server.hpp"
#include "socket_frames.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::bench;
using namespace std::chrono_literals;

const std::string ping_frame = frame_of(R"({"id":1,"request":{"type":"Ping"}})");
const std::string subscribe_frame = frame_of(R"({"id":1,"request":{"type":"Subscribe"}})");

void PingRoundTrip(benchmark::State& state) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("quillmere-bench-" + base::random::hex_token128());
  std::filesystem::create_directories(folder);
  const auto path = folder / "quillmere.sock";
  auto service = std::make_shared<BenchService>();
  asio::io_context io;
  auto server = base::async::spawn(io, "bench", [&]() -> asio::awaitable<void> {
    auto running = ipc::server::run_console_pipe(path.string(), service);
    co_await std::move(running);
  });
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  while (!std::filesystem::exists(path)) std::this_thread::sleep_for(1ms);

  // 50 subscribers, each drained by a reader thread of its own.
  std::atomic<bool> stop{false};
  std::vector<int> subscribers;
  std::vector<std::thread> readers;
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_to(path);
    write_all(fd, subscribe_frame);
    subscribers.push_back(fd);
    readers.emplace_back([fd] {
      std::string body;
      while (read_frame(fd, body)) {
      }
    });
  }
  std::thread changer([&] {
    while (!stop) {
      service->bump();
      std::this_thread::sleep_for(5ms);
    }
  });

  const int client = connect_to(path);
  std::string body;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    write_all(client, ping_frame);
    read_frame(client, body);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report_percentiles(state, micros);

  stop = true;
  changer.join();
  ::close(client);
  for (int fd : subscribers) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int fd : subscribers) ::close(fd);
  server.abort();
  work.reset();
  for (auto& t : runners) t.join();
  std::filesystem::remove_all(folder);
}
BENCHMARK(PingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void RawEchoRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([fd = fds[1]] {
    std::string body;
    while (read_frame(fd, body)) {
      if (!write_all(fd, frame_of(R"({"id":1,"response":{"type":"Pong"}})"))) break;
    }
  });
  std::string body;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    write_all(fds[0], ping_frame);
    read_frame(fds[0], body);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report_percentiles(state, micros);
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(RawEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
