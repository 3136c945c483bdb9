// The pipe's messages against nlohmann-json on the same texts: a SetTopology request of 64
// Screens decoded from a frame body on both reading paths (data after "type": streaming; data
// before "type": held, then read), next to nlohmann's parse of that body into its tree; and a
// Topology event of 1,000 Screens encoded as a frame, next to nlohmann's dump of the same text
// from its tree. Goals: decoding within 1.5x of nlohmann's parse on either path, encoding faster
// than its dump. Compare the items-per-second of each pair.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/ipc/codec.hpp"

namespace {

using namespace quillmere;

domain::Screen screen(int i) {
  domain::Screen s;
  s.id = fmt::format("screen-{:04}-9f3c2a71", i);
  s.node_id = fmt::format("node-{:02}-4be1c0d2e5", i / 4);
  s.x = i * 610.5;
  s.y = (i % 4) * 340.25;
  s.width = 597.7 + i % 3;
  s.height = 336.2 + i % 5;
  s.reported_size = domain::SizeMm{597.7, 336.2};
  s.size_source = domain::SizeSource::Reported;
  s.pixel_width = 2560;
  s.pixel_height = 1440;
  s.scale_factor = 1.25;
  s.system =
      domain::SystemDisplay{{(i % 4) * 2560.0, 0, 2560, 1440},
                            {{fmt::format("\\\\?\\DISPLAY{}", i), fmt::format("Monitor {}", i)}},
                            i % 4 == 0};
  return s;
}

domain::Topology topology(int screens) {
  domain::Topology t;
  t.revision = 4711;
  for (int i = 0; i < screens; ++i) t.screens.push_back(screen(i));
  return t;
}

// {"id":7,"request":{"type":"SetTopology","data":...}} or with "data" first.
std::string set_topology_body(bool data_first) {
  const std::string data = base::json::write_compact_json(topology(64));
  if (data_first) return R"({"id":7,"request":{"data":)" + data + R"(,"type":"SetTopology"}})";
  return R"({"id":7,"request":{"type":"SetTopology","data":)" + data + "}}";
}

void decode(benchmark::State& state, bool data_first) {
  const std::string body = set_topology_body(data_first);
  for (auto _ : state) {
    auto frame = ipc::RequestFrame::from_json(body);
    if (!frame) state.SkipWithError(frame.error().text().c_str());
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_decode_set_topology64_streaming(benchmark::State& state) { decode(state, false); }
BENCHMARK(BM_decode_set_topology64_streaming);

void BM_decode_set_topology64_held(benchmark::State& state) { decode(state, true); }
BENCHMARK(BM_decode_set_topology64_held);

void BM_nlohmann_parse_set_topology64(benchmark::State& state) {
  const std::string body = set_topology_body(false);
  for (auto _ : state) {
    auto tree = nlohmann::ordered_json::parse(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_nlohmann_parse_set_topology64);

ipc::NodeFrame topology_event(int screens) {
  ipc::ConfiguratorTopology t{4711, {}};
  for (int i = 0; i < screens; ++i) t.screens.push_back({screen(i), i % 2 == 0});
  return ipc::NodeFrame::event(ipc::payload::Topology{std::move(t)});
}

void BM_encode_topology_event1000(benchmark::State& state) {
  const ipc::NodeFrame frame = topology_event(1000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = ipc::codec::encode_frame(frame);
    if (!out) state.SkipWithError("frame too large");
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_encode_topology_event1000);

// nlohmann's tree of the very text our encoder writes, dumped compactly (member order kept).
void BM_nlohmann_dump_topology_event1000(benchmark::State& state) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
  ipc::write_json(w, topology_event(1000));
  const std::string text = w.take();
  const auto tree = nlohmann::ordered_json::parse(text);
  for (auto _ : state) {
    std::string out = tree.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_nlohmann_dump_topology_event1000);

}  // namespace
