// The Configurator's decoding of the two largest frames the service sends: a Topology event of
// the whole 4,194,304 bytes a frame may hold, and a PortalProgram answer whose program is 3 MiB
// (4 MiB of base64); of a Members event of 10,000 members; and of frames a faulty Node could send
// in those 4 MiB: 1.4 million empty members, one 4 MB display name, a million numbers in an event
// the Configurator does not know. Each beside nlohmann-json parsing the same text into its own
// tree, with the heap each holds at its peak (counted by this program's operator new) and that
// peak per byte of the frame.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "large_frames.hpp"
#include "quillmere/configurator_kit/frame.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocated(void* p) {
  if (!p) return;
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_allocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quillmere::configurator_kit;

using namespace quillmere::bench::frames;

// Runs `decode` over the text and reports the heap it held at its peak beyond what was live.
template <class F>
void measure(benchmark::State& state, const std::string& text, F&& decode) {
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = live_bytes.load();
    peak_bytes = before;
    decode();
    peak = std::max(peak, peak_bytes.load() - before);
  }
  state.counters["frame_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["peak_per_frame_byte"] =
      static_cast<double>(peak) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_KitTopologyFrame(benchmark::State& state) {
  const std::string& text = topology_frame();
  measure(state, text, [&] {
    auto frame = NodeFrame::decode(text);
    if (!frame) state.SkipWithError(frame.error().message.c_str());
    const auto& event = std::get<node_frame::Event>(frame->value).value;
    benchmark::DoNotOptimize(std::get<node_event::Topology>(event).value.screens.size());
  });
}
BENCHMARK(BM_KitTopologyFrame)->Unit(benchmark::kMillisecond);

void BM_NlohmannTopologyFrame(benchmark::State& state) {
  const std::string& text = topology_frame();
  measure(state, text, [&] {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc["event"]["data"]["screens"].size());
  });
}
BENCHMARK(BM_NlohmannTopologyFrame)->Unit(benchmark::kMillisecond);

void BM_KitPortalProgramFrame(benchmark::State& state) {
  const std::string& text = program_frame();
  measure(state, text, [&] {
    auto frame = NodeFrame::decode(text);
    if (!frame) state.SkipWithError(frame.error().message.c_str());
    const auto& response = std::get<node_frame::Response>(frame->value).value;
    benchmark::DoNotOptimize(response.portal_program->code.bytes().size());
  });
}
BENCHMARK(BM_KitPortalProgramFrame)->Unit(benchmark::kMillisecond);

void BM_NlohmannPortalProgramFrame(benchmark::State& state) {
  const std::string& text = program_frame();
  measure(state, text, [&] {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc["response"]["data"]["code"].get_ref<const std::string&>().size());
  });
}
BENCHMARK(BM_NlohmannPortalProgramFrame)->Unit(benchmark::kMillisecond);

// Frames of other shapes: the kit decodes them (or refuses what would take too much to hold),
// nlohmann-json parses them whole.
void kit_decodes(benchmark::State& state, const std::string& text) {
  bool decoded = false;
  measure(state, text, [&] {
    auto frame = NodeFrame::decode(text);
    decoded = frame.has_value();
    benchmark::DoNotOptimize(frame);
  });
  state.counters["decoded"] = decoded ? 1 : 0;
}
void nlohmann_parses(benchmark::State& state, const std::string& text) {
  measure(state, text, [&] {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc.size());
  });
}

void BM_KitManyMembersFrame(benchmark::State& state) { kit_decodes(state, many_members_frame()); }
BENCHMARK(BM_KitManyMembersFrame)->Unit(benchmark::kMillisecond);
void BM_NlohmannManyMembersFrame(benchmark::State& state) {
  nlohmann_parses(state, many_members_frame());
}
BENCHMARK(BM_NlohmannManyMembersFrame)->Unit(benchmark::kMillisecond);

void BM_KitEmptyMembersFrame(benchmark::State& state) { kit_decodes(state, empty_members_frame()); }
BENCHMARK(BM_KitEmptyMembersFrame)->Unit(benchmark::kMillisecond);
void BM_NlohmannEmptyMembersFrame(benchmark::State& state) {
  nlohmann_parses(state, empty_members_frame());
}
BENCHMARK(BM_NlohmannEmptyMembersFrame)->Unit(benchmark::kMillisecond);

void BM_KitLongNameFrame(benchmark::State& state) { kit_decodes(state, long_name_frame()); }
BENCHMARK(BM_KitLongNameFrame)->Unit(benchmark::kMillisecond);
void BM_NlohmannLongNameFrame(benchmark::State& state) {
  nlohmann_parses(state, long_name_frame());
}
BENCHMARK(BM_NlohmannLongNameFrame)->Unit(benchmark::kMillisecond);

void BM_KitNumbersFrame(benchmark::State& state) { kit_decodes(state, numbers_frame()); }
BENCHMARK(BM_KitNumbersFrame)->Unit(benchmark::kMillisecond);
void BM_NlohmannNumbersFrame(benchmark::State& state) { nlohmann_parses(state, numbers_frame()); }
BENCHMARK(BM_NlohmannNumbersFrame)->Unit(benchmark::kMillisecond);

}  // namespace
