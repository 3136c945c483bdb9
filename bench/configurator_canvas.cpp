// The Layout canvas's per-frame work: the crossing runs of every Screen of a 16-Screen layout
// (computed on every render and pointer move; goal: a full pass under 1 ms), and a recorded
// 200-move drag replayed through the arrangement editor, each move followed by the layout
// rebuild the page draws from; and the SetCrossingPreview requests a 2 s drag at 120 Hz sends
// through the crossing-preview publisher (goal: at most about 41, one per 50 ms, plus renewals),
// on virtual time.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/arrangement_editor.hpp"
#include "quillmere/configurator_kit/crossing_preview.hpp"
#include "quillmere/configurator_kit_testing/recording_store.hpp"

namespace {

using namespace quillmere::configurator_kit;

// Four Devices of four Screens each: rows of mixed sizes with gaps, some staggered, so that runs
// have several candidates, trading places and hidden Screens.
ConfiguratorTopology sixteen_screens() {
  std::vector<ConfiguratorScreen> screens;
  for (int node = 0; node < 4; ++node) {
    for (int i = 0; i < 4; ++i) {
      Screen s;
      s.id = "screen-" + std::to_string(node) + "-" + std::to_string(i);
      s.node_id = "node-" + std::to_string(node);
      s.width = 400 + 80 * ((node + i) % 3);
      s.height = 220 + 30 * ((node * i) % 3);
      s.x = i * 560.0 + (node % 2) * 140;
      s.y = node * 330.0 + (i % 2) * 35;
      s.system = SystemDisplay{DesktopRect{0, 0, 1920, 1080}, {}, i == 0};
      screens.push_back({s, true});
    }
  }
  return {1, SharedList<ConfiguratorScreen>(std::move(screens))};
}

void BM_CrossingRunsEveryScreen(benchmark::State& state) {
  ArrangementLayout layout(sixteen_screens(), std::nullopt, std::nullopt);
  std::size_t runs = 0;
  for (auto _ : state) {
    runs = 0;
    for (const auto& s : layout.active_screens()) {
      auto r = CrossingPreview::runs(*s.id, layout.active_screens(), layout.unavailable_devices());
      runs += r.size();
      benchmark::DoNotOptimize(r.data());
    }
  }
  state.counters["runs_per_pass"] = static_cast<double>(runs);
}
BENCHMARK(BM_CrossingRunsEveryScreen)->Unit(benchmark::kMicrosecond);

void BM_DragReplay200Moves(benchmark::State& state) {
  asio::io_context io;
  testing::RecordingStore store;
  store.topology_value = sixteen_screens();
  ArrangementEditor editor(store, io.get_executor());
  const Bounds visible{-200, -200, 2600, 1600};
  // A pointer path of 200 samples in mm: a sweep with a wobble that crosses snapping distance of
  // several edges.
  std::vector<std::pair<double, double>> path;
  for (int i = 0; i < 200; ++i) {
    path.emplace_back(i * 3.1, 40 * std::sin(i / 15.0));
  }
  for (auto _ : state) {
    editor.begin({{}, "screen-1-1"});
    for (const auto& [dx, dy] : path) {
      editor.move(dx, dy, 0.5, visible);
      auto layout = editor.layout();
      benchmark::DoNotOptimize(layout->screens().data());
    }
    editor.cancel();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(path.size()));
  state.counters["time_per_move"] =
      benchmark::Counter(static_cast<double>(state.iterations() * path.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DragReplay200Moves)->Unit(benchmark::kMicrosecond);

asio::awaitable<std::optional<IpcFailure>> count_send(int* sends,
                                                      std::optional<CrossingPreviewRequest>) {
  ++*sends;
  co_return std::nullopt;
}

void BM_PreviewSendsDrag2sAt120Hz(benchmark::State& state) {
  quillmere::base::clock::VirtualTime vt;
  const ArrangementLayout base(sixteen_screens(), std::nullopt, std::nullopt);
  int sends = 0;
  for (auto _ : state) {
    asio::io_context io;
    sends = 0;
    CrossingPreviewPublisher publisher(
        io.get_executor(), [&sends](auto p) { return count_send(&sends, std::move(p)); });
    CrossingPreviewRequest r{"screen-1-1", 1, base.active_screens()};
    for (int i = 0; i < 240; ++i) {
      r.screens[5].x += 1;  // the dragged Screen moves on every pointer sample
      publisher.show(r);
      quillmere::base::clock::advance(io, std::chrono::microseconds(8333));
    }
    publisher.show(std::nullopt);
    quillmere::base::clock::advance(io, std::chrono::milliseconds(100));
    publisher.dispose();
    quillmere::base::clock::run_ready(io);
  }
  state.counters["sends"] = sends;
}
BENCHMARK(BM_PreviewSendsDrag2sAt120Hz)->Unit(benchmark::kMillisecond);

}  // namespace
