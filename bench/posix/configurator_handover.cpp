// A forwarded launch from the sender's connect to the listener's acknowledgement, over the real
// launch socket: the time of one hand-over, and its 95th percentile over the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quillmere/configurator_kit/single_instance.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::configurator_kit::ConfiguratorInstance;

void BM_LaunchHandOver(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("quillmere-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  const std::string pipe = (folder / "launch.sock").string();
  auto first = ConfiguratorInstance::start_or_forward(
      folder / "configurator.lock", pipe, std::nullopt, [](const auto&) {},
      std::chrono::milliseconds(3000));
  if (!first || !*first) {
    state.SkipWithError("could not start the first instance");
    return;
  }
  const std::string link =
      "quillmere://join?" + std::string(static_cast<std::size_t>(state.range(0)), 'a');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!ConfiguratorInstance::forward(pipe, link)) {
      state.SkipWithError("a hand-over failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
  }
  (*first)->dispose();
  fs::remove_all(folder);
}
// No argument, and a link that fills most of the 512 bytes.
BENCHMARK(BM_LaunchHandOver)->Arg(0)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace
