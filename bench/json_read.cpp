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

namespace json = quillmere::json;

enum class SizeSource { Reported, Manual, Assumed };
constexpr auto json_enum(json::Tag<SizeSource>) {
  return json::enumeration<SizeSource>(json::unit("Reported", SizeSource::Reported),
                                       json::unit("Manual", SizeSource::Manual),
                                       json::unit("Assumed", SizeSource::Assumed));
}

struct SizeMm {
  double width = 0, height = 0;
};
constexpr auto json_record(json::Tag<SizeMm>) {
  return json::record<SizeMm>("SizeMm", json::required("width", &SizeMm::width),
                              json::required("height", &SizeMm::height));
}

struct DesktopRect {
  double x = 0, y = 0, width = 0, height = 0;
};
constexpr auto json_record(json::Tag<DesktopRect>) {
  return json::record<DesktopRect>(
      "DesktopRect", json::required("x", &DesktopRect::x), json::required("y", &DesktopRect::y),
      json::required("width", &DesktopRect::width), json::required("height", &DesktopRect::height));
}

struct DisplayMember {
  std::string id, name;
};
constexpr auto json_record(json::Tag<DisplayMember>) {
  return json::record<DisplayMember>("DisplayMember", json::required("id", &DisplayMember::id),
                                     json::required("name", &DisplayMember::name));
}

struct SystemDisplay {
  DesktopRect bounds;
  std::vector<DisplayMember> members;
  bool primary = false;
};
constexpr auto json_record(json::Tag<SystemDisplay>) {
  return json::record<SystemDisplay>("SystemDisplay",
                                     json::required("bounds", &SystemDisplay::bounds),
                                     json::required("members", &SystemDisplay::members),
                                     json::required("primary", &SystemDisplay::primary));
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
constexpr auto json_record(json::Tag<Screen>) {
  return json::record<Screen>(
      "Screen", json::required("id", &Screen::id), json::required("node_id", &Screen::node_id),
      json::required("x", &Screen::x), json::required("y", &Screen::y),
      json::required("width", &Screen::width), json::required("height", &Screen::height),
      json::optional("reported_size", &Screen::reported_size),
      json::optional("manual_size", &Screen::manual_size),
      json::required("size_source", &Screen::size_source),
      json::optional("pixel_width", &Screen::pixel_width),
      json::optional("pixel_height", &Screen::pixel_height),
      json::optional("scale_factor", &Screen::scale_factor),
      json::optional("system", &Screen::system));
}

struct Topology {
  std::uint64_t revision = 0;
  std::vector<Screen> screens;
};
constexpr auto json_record(json::Tag<Topology>) {
  return json::record<Topology>("Topology", json::required("revision", &Topology::revision),
                                json::required("screens", &Topology::screens));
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
