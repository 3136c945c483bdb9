// The replica's hot paths: merging a large batch, answering a digest, and storing mesh.json.

#include "quillmere/mesh/replica.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "quillmere/mesh/replica_storage.hpp"

using namespace quillmere;
using namespace quillmere::mesh;

namespace {

// Screen registers of several Nodes, the largest kind a replica holds in numbers.
std::vector<Register> screens(std::size_t count, std::uint64_t counter, const std::string& node) {
  std::vector<Register> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    domain::Screen s =
        domain::Screen::new_assumed("node-" + std::to_string(i % 16), double(i) * 700.0, 40);
    s.id = "screen-" + std::to_string(i);
    out.push_back(Register{RegisterKey::screen(s.id),
                           RegisterValue::screen(ScreenEntry{s, true, false, double(i)}),
                           Version{counter, node}});
  }
  return out;
}

RegisterMap map_of(const std::vector<Register>& list) {
  RegisterMap map;
  for (const auto& reg : list) map.emplace(reg.key, reg);
  return map;
}

// 10,000 incoming registers, every one newer than the stored one of its key.
void BM_Merge10kInto10k(benchmark::State& state) {
  const RegisterMap stored = map_of(screens(10000, 1, "a"));
  const std::vector<Register> incoming = screens(10000, 2, "b");
  for (auto _ : state) {
    state.PauseTiming();
    Replica replica("a", std::nullopt, 1, stored);
    std::vector<Register> batch = incoming;
    state.ResumeTiming();
    benchmark::DoNotOptimize(replica.merge("b", std::move(batch)));
  }
}
BENCHMARK(BM_Merge10kInto10k)->Unit(benchmark::kMillisecond);

// One side's digest answered by the other: goal under 10 ms together.
void BM_DigestAndNewerThan10k(benchmark::State& state) {
  Replica ours("a", std::nullopt, 2, map_of(screens(10000, 2, "a")));
  Replica theirs("b", std::nullopt, 1, map_of(screens(10000, 1, "b")));
  for (auto _ : state) {
    RegisterDigest digest = theirs.digest();
    benchmark::DoNotOptimize(ours.registers_newer_than(digest));
  }
}
BENCHMARK(BM_DigestAndNewerThan10k)->Unit(benchmark::kMillisecond);

// Writing mesh.json as the store does (pretty JSON, atomic write with flushes) on the work disk.
void BM_StoreReplica(benchmark::State& state) {
  const RegisterMap map = map_of(screens(static_cast<std::size_t>(state.range(0)), 1, "a"));
  const std::filesystem::path dir =
      std::filesystem::path("/work") / ("bench-replica-" + std::to_string(::getpid()));
  const std::filesystem::path file = dir / "mesh.json";
  for (auto _ : state) {
    std::string bytes = mesh::storage::encode_on_disk(1, map);
    if (!mesh::storage::store(file, bytes)) state.SkipWithError("could not store");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreReplica)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
