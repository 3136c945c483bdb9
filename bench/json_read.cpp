// The strict JSON reader filling a Topology-shaped record of 64 Screens, next to nlohmann-json's
// parse of the same text into its own tree. Goal: the reader within 1.5x of that parse.
#include "quillmere/base/json_read.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace bench_json {

namespace json = quillmere::base::json;
namespace record = quillmere::base::record;

enum class SizeSource { Reported, Manual, Assumed };
constexpr auto describe(record::Tag<SizeSource>) {
  return record::enumeration<SizeSource>(record::unit("Reported", SizeSource::Reported),
                                         record::unit("Manual", SizeSource::Manual),
                                         record::unit("Assumed", SizeSource::Assumed));
}

struct SizeMm {
  double width = 0, height = 0;
};
constexpr auto describe(record::Tag<SizeMm>) {
  return record::fields<SizeMm>("SizeMm", record::required("width", &SizeMm::width),
                                record::required("height", &SizeMm::height));
}

struct DesktopRect {
  double x = 0, y = 0, width = 0, height = 0;
};
constexpr auto describe(record::Tag<DesktopRect>) {
  return record::fields<DesktopRect>("DesktopRect", record::required("x", &DesktopRect::x),
                                     record::required("y", &DesktopRect::y),
                                     record::required("width", &DesktopRect::width),
                                     record::required("height", &DesktopRect::height));
}

struct DisplayMember {
  std::string id, name;
};
constexpr auto describe(record::Tag<DisplayMember>) {
  return record::fields<DisplayMember>("DisplayMember", record::required("id", &DisplayMember::id),
                                       record::required("name", &DisplayMember::name));
}

struct SystemDisplay {
  DesktopRect bounds;
  std::vector<DisplayMember> members;
  bool primary = false;
};
constexpr auto describe(record::Tag<SystemDisplay>) {
  return record::fields<SystemDisplay>("SystemDisplay",
                                       record::required("bounds", &SystemDisplay::bounds),
                                       record::required("members", &SystemDisplay::members),
                                       record::required("primary", &SystemDisplay::primary));
}

struct Screen {
  std::string id, node_id;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<SizeMm> reported_size, manual_size;
  SizeSource size_source = SizeSource::Reported;
  std::optional<std::uint32_t> pixel_width, pixel_height;
  std::optional<double> scale_factor;
  std::optional<SystemDisplay> system;
};
constexpr auto describe(record::Tag<Screen>) {
  return record::fields<Screen>(
      "Screen", record::required("id", &Screen::id), record::required("node_id", &Screen::node_id),
      record::required("x", &Screen::x), record::required("y", &Screen::y),
      record::required("width", &Screen::width), record::required("height", &Screen::height),
      record::optional("reported_size", &Screen::reported_size),
      record::optional("manual_size", &Screen::manual_size),
      record::required("size_source", &Screen::size_source),
      record::optional("pixel_width", &Screen::pixel_width),
      record::optional("pixel_height", &Screen::pixel_height),
      record::optional("scale_factor", &Screen::scale_factor),
      record::optional("system", &Screen::system));
}

struct Topology {
  std::uint64_t revision = 0;
  std::vector<Screen> screens;
};
constexpr auto describe(record::Tag<Topology>) {
  return record::fields<Topology>("Topology", record::required("revision", &Topology::revision),
                                  record::required("screens", &Topology::screens));
}

// The compact text of a Topology with 64 Screens on 16 Nodes.
std::string topology_text() {
  std::string out = R"({"revision":4711,"screens":[)";
  for (int i = 0; i < 64; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"screen-{0:04}-9f3c2a71","node_id":"node-{1:02}-4be1c0d2e5","x":{2}.5,"y":{3}.25,)"
        R"("width":{4}.0,"height":{5}.0,"reported_size":{{"width":597.7,"height":336.2}},)"
        R"("manual_size":null,"size_source":"Reported","pixel_width":2560,"pixel_height":1440,)"
        R"("scale_factor":1.25,"system":{{"bounds":{{"x":{6}.0,"y":0.0,"width":2560.0,)"
        R"("height":1440.0}},"members":[{{"id":"\\\\?\\DISPLAY{0}","name":"Monitor {0}"}}],)"
        R"("primary":{7}}}}})",
        i, i / 4, i * 610, (i % 4) * 340, 597 + i % 3, 336 + i % 5, (i % 4) * 2560,
        i % 4 == 0 ? "true" : "false");
  }
  out += "]}";
  return out;
}

void BM_read_text_topology64(benchmark::State& state) {
  const std::string text = topology_text();
  for (auto _ : state) {
    auto t = json::read_text<Topology>(text);
    if (!t) state.SkipWithError(t.error().text().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_read_text_topology64);

void BM_nlohmann_parse_topology64(benchmark::State& state) {
  const std::string text = topology_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_nlohmann_parse_topology64);

// The held path: the tree first, then the record from it.
void BM_parse_held_then_read_topology64(benchmark::State& state) {
  const std::string text = topology_text();
  for (auto _ : state) {
    auto h = json::parse_held(text);
    auto t = json::read_held<Topology>(*h, json::HeldRules::Deferred);
    if (!t) state.SkipWithError(t.error().text().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_held_then_read_topology64);

}  // namespace bench_json
