// The compact JSON writer against nlohmann-json on a Topology of 64 Screens.
// Goal: our writer faster than nlohmann's dump.
#include "quillmere/base/json_write.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/domain/json_forms.hpp"
#include "quillmere/domain/layout.hpp"

namespace {

using quillmere::domain::DesktopRect;
using quillmere::domain::DisplayMember;
using quillmere::domain::Screen;
using quillmere::domain::SizeMm;
using quillmere::domain::SizeSource;
using quillmere::domain::SystemDisplay;
using quillmere::domain::Topology;

template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json to_tree(const SizeMm& v) { return {{"width", v.width}, {"height", v.height}}; }
nlohmann::json to_tree(const DesktopRect& v) {
  return {{"x", v.x}, {"y", v.y}, {"width", v.width}, {"height", v.height}};
}
nlohmann::json to_tree(const Topology& t) {
  // ordered_json would keep member order; plain json sorts keys, which only makes nlohmann's
  // side cheaper, so the comparison stays fair to it.
  nlohmann::json screens = nlohmann::json::array();
  for (const auto& s : t.screens) {
    nlohmann::json system = nullptr;
    if (s.system) {
      nlohmann::json members = nlohmann::json::array();
      for (const auto& m : s.system->members) members.push_back({{"id", m.id}, {"name", m.name}});
      system = {{"bounds", to_tree(s.system->bounds)},
                {"members", members},
                {"primary", s.system->primary}};
    }
    screens.push_back({{"id", s.id},
                       {"node_id", s.node_id},
                       {"x", s.x},
                       {"y", s.y},
                       {"width", s.width},
                       {"height", s.height},
                       {"reported_size", s.reported_size ? to_tree(*s.reported_size) : nullptr},
                       {"manual_size", s.manual_size ? to_tree(*s.manual_size) : nullptr},
                       {"size_source", std::string(name(s.size_source))},
                       {"pixel_width", opt(s.pixel_width)},
                       {"pixel_height", opt(s.pixel_height)},
                       {"scale_factor", opt(s.scale_factor)},
                       {"system", system}});
  }
  return {{"revision", t.revision}, {"screens", screens}};
}

Topology sample() {
  Topology t;
  t.revision = 4711;
  for (int i = 0; i < 64; ++i) {
    const std::string node = "node-" + std::to_string(i / 2) + "-7f3a9c21";
    Screen s{node + "-screen-" + std::to_string(i % 2),
             node,
             i * 612.25,
             (i % 3) * 337.125 - 120.5,
             597.6,
             336.15,
             SizeMm{597.6, 336.15},
             i % 4 == 0 ? std::optional<SizeMm>(SizeMm{610.0, 340.0}) : std::nullopt,
             i % 4 == 0 ? SizeSource::Manual : SizeSource::Reported,
             2560,
             1440,
             i % 2 ? 1.25 : 1.5,
             SystemDisplay{
                 DesktopRect{i * 2560.0, 0.0, 2560.0, 1440.0},
                 {DisplayMember{"\\\\?\\DISPLAY#GSM5B7F#" + std::to_string(i), "LG ULTRAGEAR"}},
                 i == 0}};
    t.screens.push_back(std::move(s));
  }
  return t;
}

void BM_OurCompactWriter(benchmark::State& state) {
  const Topology t = sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = quillmere::base::json::write_compact_json(t);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OurCompactWriter);

void BM_NlohmannDumpOfBuiltTree(benchmark::State& state) {
  const nlohmann::json tree = to_tree(sample());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = tree.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDumpOfBuiltTree);

void BM_NlohmannBuildAndDump(benchmark::State& state) {
  const Topology t = sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = to_tree(t).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannBuildAndDump);

}  // namespace
