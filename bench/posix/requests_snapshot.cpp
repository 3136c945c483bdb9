// The subscription snapshot of a console Node's state over a Group of 32 members and 64 Screens.
//
// Snapshot: one subscription snapshot (the ten events read from the state). Its reference,
// SnapshotWrittenByNlohmann, is nlohmann-json writing those ten events from its own tree.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "quillmere/base/json_write.hpp"
#include "quillmere/ipc/responses.hpp"
#include "requests_group.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::bench;

void Snapshot(benchmark::State& state) {
  Service service;
  asio::io_context io;
  std::size_t events = 0;
  for (auto _ : state) events = snapshot_of(service, io).events.size();
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(Snapshot)->Unit(benchmark::kMicrosecond);

void SnapshotWrittenByNlohmann(benchmark::State& state) {
  Service service;
  asio::io_context io;
  std::vector<nlohmann::json> trees;
  for (const auto& event : snapshot_of(service, io).events) {
    base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
    ipc::payload::write_json(w, event);
    trees.push_back(nlohmann::json::parse(w.take()));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& tree : trees) bytes += tree.dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SnapshotWrittenByNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace
