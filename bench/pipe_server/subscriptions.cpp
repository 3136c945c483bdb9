// The Configurator pipe server's subscriptions (part of bench_pipe_server, described in
// pipe_server.cpp): the 250 ms check of 50 subscribers, and nlohmann-json writing those 50
// snapshots.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/ipc/subscription.hpp"
#include "service.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::bench;

// 50 subscription tasks on one io_context in virtual time; each iteration is one 250 ms tick.
void SubscriptionTick(benchmark::State& state) {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  auto service = std::make_shared<BenchService>();
  std::vector<base::async::Task> tasks;
  std::vector<base::async::Receiver<ipc::NodeFrame>> inboxes;
  for (int i = 0; i < 50; ++i) {
    auto [sender, receiver] = base::async::bounded_channel<ipc::NodeFrame>(64);
    auto cell = std::make_shared<ipc::elevation::GrantCell>(i);
    tasks.push_back(
        base::async::spawn(io, "bench", ipc::subscription::run(service, cell, std::move(sender))));
    inboxes.push_back(std::move(receiver));
  }
  base::clock::run_ready(io);
  for (auto& inbox : inboxes) {
    while (inbox.try_recv()) {
    }
  }
  for (auto _ : state) base::clock::advance(io, ipc::subscription::check_period);
  std::size_t pushed = 0;
  for (auto& inbox : inboxes) {
    while (inbox.try_recv()) ++pushed;
  }
  state.counters["pushed"] = static_cast<double>(pushed);
  for (auto& t : tasks) t.abort();
  base::clock::run_ready(io);
}
BENCHMARK(SubscriptionTick)->Unit(benchmark::kMicrosecond);

void SnapshotsWrittenByNlohmann(benchmark::State& state) {
  // The snapshot as nlohmann's tree, parsed once from our own written form.
  const auto snapshot = realistic_snapshot();
  std::vector<nlohmann::json> trees;
  for (const auto& event : snapshot.events) {
    base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
    ipc::payload::write_json(w, event);
    trees.push_back(nlohmann::json::parse(w.take()));
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (int i = 0; i < 50; ++i) {
      for (const auto& tree : trees) bytes += tree.dump().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(SnapshotsWrittenByNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace
