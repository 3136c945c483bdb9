// Session unlock and the demo Node.
//
// UnlockRoundTrip: the Node store unlocks its connection to a real console Node through the
// elevated child, started as a real process that grants the nonce as root (the test launcher:
// no approval prompt), until the Elevation event confirms it; then it locks again (not timed).
// 50 unlocks, p50 and p99 in microseconds. Its reference, ChildStartReference, starts the same
// child with a wrong command line, which exits with 52 at once: the floor of process start-up.
//
// DemoSubscribeBurst: a Subscribe on a fresh demo connection until the last of its eleven events
// (Elevation and the ten slices) has been decoded by the connection; 1,000 connections, p50 and
// p99 in microseconds. Its reference, DemoPingRoundTrip, is one Ping answered by the demo Node on
// an open demo connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "../socket_frames.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/child_process.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/base/testing/thread_pool.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/elevated_child.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "quillmere/configurator_kit_testing/child_elevation.hpp"
#include "quillmere/service_testing/core_process.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::configurator_kit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using service::testing::ConsoleNode;
using service::testing::CoreProcess;

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

using configurator_kit::testing::ChildSystem;

std::vector<std::string> quiet(std::vector<std::string> env) {
  for (auto& e : env)
    if (e.starts_with("SPDLOG_LEVEL=")) e = "SPDLOG_LEVEL=warn";
  return env;
}

void UnlockRoundTrip(benchmark::State& state) {
  base::testing::TempFolder root;
  ConsoleNode node(root.path(), "bench");
  node.configure("bench-node", 0);
  CoreProcess process(std::vector<std::string>{}, quiet(node.environment()));
  process.wait_for_error_text(node.banner(), 20s);
  base::testing::ThreadPool pool(2);
  NodeStore store(pool.io.get_executor(), node.socket.string(), 1s);
  auto loop = base::async::spawn(pool.io.get_executor(), "quillmere::configurator_kit::store",
                                 [&store] { return store.run_async(); });
  if (!eventually([&] { return store.slices().elevation.has_value(); })) {
    state.SkipWithError("the store did not connect");
    return;
  }
  ChildSystem system(QUILLMERE_ELEVATED_CHILD, node.socket.string());
  const ElevationLauncher launcher = ElevationHelper::launcher(system);
  std::vector<double> micros;
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const auto unlocked = pool.run(store.change_elevation_async(launcher, false));
      const auto took = std::chrono::steady_clock::now() - started;
      if (unlocked || !store.is_elevated()) ++failures;
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      const auto locked = pool.run(store.change_elevation_async(launcher, false));
      if (locked || store.is_elevated()) ++failures;
    }
  }
  state.counters["failures"] = failures;
  bench::report_percentiles(state, micros);
  loop.abort();
  pool.run(loop.join());
  process.signal(SIGINT);
  process.wait_exit(10s);
}
BENCHMARK(UnlockRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void ChildStartReference(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto child =
          base::process::ChildProcess::start(QUILLMERE_ELEVATED_CHILD, {"--elevate-session", "x"});
      if (child) child->wait(10s);
      const auto took = std::chrono::steady_clock::now() - started;
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
  }
  bench::report_percentiles(state, micros);
}
BENCHMARK(ChildStartReference)->Iterations(1)->Unit(benchmark::kMillisecond);

void DemoSubscribeBurst(benchmark::State& state) {
  base::testing::ThreadPool pool(2);
  DemoNode demo(pool.io.get_executor());
  std::vector<double> micros;
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto events = std::make_shared<std::atomic<int>>(0);
      const auto started = std::chrono::steady_clock::now();
      auto connected = pool.run(demo.connect_async([events](const NodeEvent& e) {
        if (!std::holds_alternative<node_event::Other>(e)) ++*events;
      }));
      if (!connected) {
        ++failures;
        continue;
      }
      auto answer = pool.run((*connected)->subscribe_async());
      if (!answer || !answer->is_ok() || !eventually([&] { return *events == 11; }, 5s)) ++failures;
      const auto took = std::chrono::steady_clock::now() - started;
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      pool.run((*connected)->dispose_async());
    }
  }
  state.counters["failures"] = failures;
  bench::report_percentiles(state, micros);
}
BENCHMARK(DemoSubscribeBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

void DemoPingRoundTrip(benchmark::State& state) {
  base::testing::ThreadPool pool(2);
  DemoNode demo(pool.io.get_executor());
  auto connected = pool.run(demo.connect_async({}));
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto answer = pool.run((*connected)->request_async("Ping", std::nullopt));
      const auto took = std::chrono::steady_clock::now() - started;
      if (!answer) state.SkipWithError("the demo connection ended");
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
  }
  bench::report_percentiles(state, micros);
  pool.run((*connected)->dispose_async());
}
BENCHMARK(DemoPingRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
