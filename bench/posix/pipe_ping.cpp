// The Configurator pipe's `Ping` on a real console Node, against a bare Unix-socket echo in the
// same run.
//
// PingAgainstEcho: 20,000 round trips, taken in turns on two sockets: a `Ping` frame written to
// a console Node's socket and its reply read, then the same frame written to a plain echo server
// on a Unix socket of its own (a thread with blocking reads and writes that answers with the
// Node's reply bytes, already made: the floor of any server on this socket). The turns share
// the machine's load alike. Reported: p50 and p99 of each in microseconds, their ratios
// (node/echo), and what each `Ping` costs the Node: CPU microseconds and context switches
// (all of its threads, read from /proc), and its thread count.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../socket_frames.hpp"
#include "proc_counters.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service_testing/core_process.hpp"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
using service::testing::ConsoleNode;
using service::testing::CoreProcess;

constexpr int round_trips = 20'000;

std::vector<std::string> quiet(std::vector<std::string> env) {
  for (auto& e : env)
    if (e.starts_with("SPDLOG_LEVEL=")) e = "SPDLOG_LEVEL=warn";
  return env;
}

// A plain echo server on a Unix socket: one client at a time, each frame answered with `answer`.
class EchoServer {
 public:
  EchoServer(std::filesystem::path path, std::string answer)
      : path_(std::move(path)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string body;
      while (bench::read_frame(fd, body))
        if (!bench::write_all(fd, answer_)) break;
      ::close(fd);
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  std::filesystem::path path_;
  std::string answer_;
  int listener_ = -1;
  std::thread thread_;
};

double micros_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
      .count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(static_cast<double>(values.size() - 1) * p)];
}

void PingAgainstEcho(benchmark::State& state) {
  base::testing::TempFolder root;
  ConsoleNode node(root.path(), "bench");
  node.configure("bench-node", 0);
  CoreProcess process(std::vector<std::string>{}, quiet(node.environment()));
  if (!process.wait_for_error_text(node.banner(), 20s)) {
    state.SkipWithError("the Node did not start");
    return;
  }
  const std::string request = bench::frame_of(R"({"id":1,"request":{"type":"Ping"}})");
  int node_fd = -1;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       node_fd < 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
    node_fd = bench::connect_to(node.socket);
  std::string body;
  // The Node's reply, byte for byte, is what the echo answers.
  if (node_fd < 0 || !bench::write_all(node_fd, request) || !bench::read_frame(node_fd, body)) {
    state.SkipWithError("no answer from the Node");
    return;
  }
  EchoServer echo(root.path() / "echo.sock", bench::frame_of(body));
  const int echo_fd = bench::connect_to(root.path() / "echo.sock");
  if (echo_fd < 0) {
    state.SkipWithError("no echo socket");
    return;
  }
  // Warm both up before anything is counted.
  for (int i = 0; i < 500; ++i) {
    bench::write_all(node_fd, request);
    bench::read_frame(node_fd, body);
    bench::write_all(echo_fd, request);
    bench::read_frame(echo_fd, body);
  }
  std::vector<double> node_us, echo_us;
  node_us.reserve(round_trips);
  echo_us.reserve(round_trips);
  bench::ProcessCounters before, after;
  for (auto _ : state) {
    before = bench::ProcessCounters::of(process.pid());
    for (int i = 0; i < round_trips; ++i) {
      auto started = std::chrono::steady_clock::now();
      bench::write_all(node_fd, request);
      bench::read_frame(node_fd, body);
      node_us.push_back(micros_since(started));
      started = std::chrono::steady_clock::now();
      bench::write_all(echo_fd, request);
      bench::read_frame(echo_fd, body);
      echo_us.push_back(micros_since(started));
    }
    after = bench::ProcessCounters::of(process.pid());
  }
  ::close(echo_fd);
  ::close(node_fd);
  process.signal(SIGINT);
  process.wait_exit(10s);

  const double node_p50 = percentile(node_us, 0.5), node_p99 = percentile(node_us, 0.99);
  const double echo_p50 = percentile(echo_us, 0.5), echo_p99 = percentile(echo_us, 0.99);
  state.counters["node_p50_us"] = node_p50;
  state.counters["node_p99_us"] = node_p99;
  state.counters["echo_p50_us"] = echo_p50;
  state.counters["echo_p99_us"] = echo_p99;
  state.counters["p50_ratio"] = node_p50 / echo_p50;
  state.counters["p99_ratio"] = node_p99 / echo_p99;
  const double pings = static_cast<double>(node_us.size());
  state.counters["node_cpu_us_per_ping"] = (after.cpu_us - before.cpu_us) / pings;
  state.counters["node_ctx_per_ping"] =
      static_cast<double>(after.context_switches - before.context_switches) / pings;
  state.counters["node_threads"] = static_cast<double>(after.threads);
  state.counters["load1"] = bench::load_average();
}
BENCHMARK(PingAgainstEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
