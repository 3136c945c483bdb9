// The Configurator's Node store against a real console Node, over the Node's socket.
//
// StoreRoundTrip: one request (Ping) through NodeStore::command to the Node and its answer back:
// the frame written under the write lock, the Node's dispatch, the reader matching the answer by
// id and the requester resumed; 10,000 in a row, p50 and p99 in microseconds. Its reference,
// EchoRoundTrip, sends the same request frame over a Unix socket pair to a thread that answers
// with the Node's answer bytes, already made: the floor of any client on this socket.
//
// NodeRoundTrip/1: the same Ping written and its answer read with blocking calls on a second
// socket to the same Node: the Node's own share of StoreRoundTrip. NodeRoundTrip/0: the same
// without the store, so with no subscriber.
//
// Both report per request what the Node spent (CPU
// microseconds and context switches of all its threads, from /proc) and the CPU and context
// switches of this process's threads (the store's pool thread; the benchmark's own thread
// sleeps).
//
// ConcurrentSenders: 8 senders with 1,000 requests each at once on the store's one connection;
// every answer must come back (an interleaved frame would make the Node drop the connection).
//
// Reconnect/0: the time from the Node's socket being ready again (its banner) to the store being
// Connected, the Node restarted at once after it stopped: the store's retry delay of 1 s (the
// main window's) is still running. Reconnect/1: the Node comes back 1.2 s after it stopped,
// while the store's next attempt waits for the socket to appear.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "../socket_frames.hpp"
#include "proc_counters.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/base/testing/thread_pool.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "quillmere/service_testing/core_process.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::configurator_kit;
using namespace std::chrono_literals;
using service::testing::ConsoleNode;
using service::testing::CoreProcess;

constexpr int round_trips = 10'000;

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// The Node's and this process's use over a batch of requests.
struct Usage {
  bench::ProcessCounters node;
  bench::ProcessCounters own;
  static Usage now(pid_t node_pid) {
    return {bench::ProcessCounters::of(node_pid), bench::ProcessCounters::of(::getpid())};
  }
  static void report(benchmark::State& state, const Usage& before, const Usage& after,
                     int requests) {
    const double n = requests;
    state.counters["node_cpu_us"] = (after.node.cpu_us - before.node.cpu_us) / n;
    state.counters["node_switches"] =
        static_cast<double>(after.node.context_switches - before.node.context_switches) / n;
    state.counters["own_cpu_us"] = (after.own.cpu_us - before.own.cpu_us) / n;
    state.counters["own_switches"] =
        static_cast<double>(after.own.context_switches - before.own.context_switches) / n;
    state.counters["load"] = bench::load_average();
  }
};

std::vector<std::string> quiet(std::vector<std::string> env) {
  for (auto& e : env)
    if (e.starts_with("SPDLOG_LEVEL=")) e = "SPDLOG_LEVEL=warn";
  return env;
}

// A console Node and a store connected to it.
struct Connected {
  base::testing::TempFolder root;
  ConsoleNode node{root.path(), "bench"};
  std::optional<CoreProcess> process;
  // One thread, as the Configurator runs the store's loop.
  base::testing::ThreadPool pool{1};
  NodeStore store{pool.io.get_executor(), node.socket.string(), 1s};
  base::async::Task loop;

  // Without the store: the Node has no subscriber.
  explicit Connected(bool with_store = true) {
    node.configure("bench-node", 0);
    start_node();
    if (!with_store) return;
    loop = base::async::spawn(pool.io.get_executor(), "quillmere::configurator_kit::store",
                              [this] { return store.run_async(); });
    eventually([&] { return store.state() == ConnectionState::Connected; });
  }
  ~Connected() {
    if (loop.valid()) {
      loop.abort();
      pool.run(loop.join());
    }
    stop_node();
  }
  void start_node() {
    process.emplace(std::vector<std::string>{}, quiet(node.environment()));
    process->wait_for_error_text(node.banner(), 20s);
  }
  void stop_node() {
    if (!process) return;
    process->signal(SIGINT);
    process->wait_exit(10s);
    process.reset();
  }
};

asio::awaitable<std::optional<IpcFailure>> ping(NodeStore& store) {
  NodeStore::SendFunction send = [](NodeConnection& c) {
    return c.request_async("Ping", std::nullopt);
  };
  auto asking = store.command(std::move(send), "Pong");
  co_return co_await std::move(asking);
}

void StoreRoundTrip(benchmark::State& state) {
  Connected c;
  if (c.store.state() != ConnectionState::Connected) {
    state.SkipWithError("the store did not connect");
    return;
  }
  std::vector<double> micros;
  int failures = 0;
  const Usage before = Usage::now(c.process->pid());
  for (auto _ : state) {
    auto batch = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < round_trips; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto asking = ping(c.store);
        auto failed = co_await std::move(asking);
        const auto took = std::chrono::steady_clock::now() - started;
        if (failed) ++failures;
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      }
    };
    c.pool.run(batch(), 120s);
  }
  Usage::report(state, before, Usage::now(c.process->pid()), round_trips);
  state.counters["failures"] = failures;
  bench::report_percentiles(state, micros);
}
BENCHMARK(StoreRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void EchoRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  const std::string request = bench::frame_of(R"({"id":1,"request":{"type":"Ping"}})");
  const std::string answer = bench::frame_of(R"({"id":1,"response":{"type":"Pong"}})");
  std::thread echo([&] {
    std::string body;
    while (bench::read_frame(fds[1], body))
      if (!bench::write_all(fds[1], answer)) return;
  });
  std::vector<double> micros;
  std::string body;
  for (auto _ : state) {
    for (int i = 0; i < round_trips; ++i) {
      const auto started = std::chrono::steady_clock::now();
      bench::write_all(fds[0], request);
      bench::read_frame(fds[0], body);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
              .count());
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  bench::report_percentiles(state, micros);
}
BENCHMARK(EchoRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void NodeRoundTrip(benchmark::State& state) {
  Connected c(state.range(0) == 1);
  int fd = -1;
  eventually([&] { return (fd = bench::connect_to(c.node.socket)) >= 0; });
  if (fd < 0) {
    state.SkipWithError("no socket");
    return;
  }
  const std::string request = bench::frame_of(R"({"id":1,"request":{"type":"Ping"}})");
  std::vector<double> micros;
  std::string body;
  // The Node's first requests after its start are slower: not counted.
  for (int i = 0; i < 1'000; ++i) {
    bench::write_all(fd, request);
    bench::read_frame(fd, body);
  }
  const Usage before = Usage::now(c.process->pid());
  for (auto _ : state) {
    for (int i = 0; i < round_trips; ++i) {
      const auto started = std::chrono::steady_clock::now();
      bench::write_all(fd, request);
      bench::read_frame(fd, body);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
              .count());
    }
  }
  Usage::report(state, before, Usage::now(c.process->pid()), round_trips);
  ::close(fd);
  bench::report_percentiles(state, micros);
}
BENCHMARK(NodeRoundTrip)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void ConcurrentSenders(benchmark::State& state) {
  Connected c;
  constexpr int senders = 8;
  constexpr int each = 1'000;
  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  for (auto _ : state) {
    std::vector<std::future<void>> running;
    for (int s = 0; s < senders; ++s) {
      running.push_back(asio::co_spawn(
          c.pool.io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < each; ++i) {
              auto asking = ping(c.store);
              auto failed = co_await std::move(asking);
              if (failed) {
                ++failures;
              } else {
                ++answered;
              }
            }
          },
          asio::use_future));
    }
    for (auto& r : running) r.get();
  }
  state.counters["answered"] = answered.load();
  state.counters["failures"] = failures.load();
  state.counters["requests_per_s"] =
      benchmark::Counter(senders * each, benchmark::Counter::kIsIterationInvariantRate);
  if (failures.load() != 0) state.SkipWithError("a request failed");
}
BENCHMARK(ConcurrentSenders)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void Reconnect(benchmark::State& state) {
  Connected c;
  std::vector<double> millis;
  for (auto _ : state) {
    state.PauseTiming();
    c.stop_node();
    eventually([&] { return c.store.state() == ConnectionState::Disconnected; });
    if (state.range(0) == 1) std::this_thread::sleep_for(1200ms);
    state.ResumeTiming();
    c.start_node();
    const auto ready = std::chrono::steady_clock::now();
    eventually([&] { return c.store.state() == ConnectionState::Connected; });
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ready)
            .count());
  }
  std::sort(millis.begin(), millis.end());
  if (!millis.empty()) {
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["max_ms"] = millis.back();
  }
}
BENCHMARK(Reconnect)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
