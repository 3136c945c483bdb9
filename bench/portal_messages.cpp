// The renderer messages on their two paths: a Draw of 8 layers built as its JSON line and as its
// link form every 16 ms, and the largest message, a Program line of 2.8 MB (2,097,152 bytes of
// code in base64), read back with its base64 decoded. References in the same run: nlohmann-json
// writing the same Draw line from its own tree, a memcpy of as many bytes as the Draw's link form,
// nlohmann-json parsing the same Program line into its own tree (without decoding the code), and
// GnuTLS's base64 decoder on the same code text (the well-kept decoder this code base could have
// used).
#include "quillmere/protocol/portal_messages.hpp"

#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "quillmere/base/base64.hpp"
#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/portal_codec.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::protocol::portal_messages;

PortalLayer layer(std::uint64_t attempt) {
  PortalLayer l;
  l.attempt = attempt;
  l.screen = domain::Screen::new_assumed("node-4be1c0d2e5", 612.5, 40.25);
  l.screen.reported_size = domain::SizeMm{597.7, 336.2};
  l.screen.size_source = domain::SizeSource::Reported;
  l.screen.pixel_width = 2560;
  l.screen.pixel_height = 1440;
  l.screen.scale_factor = 1.25;
  l.screen.system =
      domain::SystemDisplay{{2560, 0, 2560, 1440}, {{"\\\\?\\DISPLAY2", "Monitor 2"}}, false};
  l.incoming = attempt % 2 == 1;
  l.edge = PortalEdge::Left;
  l.edge_range = {40.25, 376.45};
  l.edge_length = 1440;
  l.portal = "aurora-ripple";
  l.style = {0.35, 1.2, 64, 0.8, 12.5, 0.05};
  l.colors = {{255, 120, 40}, {30, 200, 255}, {250, 250, 250}};
  l.window = domain::Window{
      48,
      420,
      120,
      90,
      160,
      240,
      320,
      140,
      120,
      260,
      domain::Curves{domain::Curve::EaseOut, domain::Curve::EaseIn, domain::Curve::Smooth,
                     domain::Curve::Linear, domain::Curve::EaseIn, domain::Curve::EaseOut,
                     domain::Curve::Smooth, domain::Curve::Linear}};
  l.flash_frame = FlashFrame{1.6, 1.15};
  l.seed = 0.734521F;
  l.time = 1.2345678;
  l.view = View{domain::Part{0.82, 0.4, 0, 0.53, domain::Stage::Full},
                domain::Part{0.31, 1, 0, 0.12, domain::Stage::Appearing},
                domain::Motion{188.125, -12.5, 34.75, 1810.5, 0.2617993877991494, 0.019}, 188.125};
  return l;
}

PortalMessage draw8() {
  std::vector<PortalLayer> layers;
  for (std::uint64_t i = 0; i < 8; ++i) layers.push_back(layer(100 + i));
  return PortalMessage::draw(std::move(layers));
}

const std::string& program_line() {
  static const std::string line = [] {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> code(2'097'152);
    for (auto& b : code) b = static_cast<std::uint8_t>(rng());
    std::string l = portal_line(
        PortalMessage::program({"aurora-ripple", 42, {std::move(code)}, {"px", "ms", "", "deg"}}));
    l.pop_back();
    return l;
  }();
  return line;
}

void BM_DrawLine_Encode(benchmark::State& state) {
  const PortalMessage m = draw8();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string line = portal_line(m);
    size = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_DrawLine_Encode);

void BM_DrawLink_Encode(benchmark::State& state) {
  const auto layers = std::get<std::vector<PortalLayer>>(draw8().value);
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = protocol::binary_codec::encode(layers);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_DrawLink_Encode);

// Reference: nlohmann-json writing the same line from its tree (the tree built once, outside).
void BM_DrawLine_NlohmannDump(benchmark::State& state) {
  std::string ours = portal_line(draw8());
  ours.pop_back();
  const auto tree = nlohmann::json::parse(ours);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string line = tree.dump();
    size = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_DrawLine_NlohmannDump);

// Floor of the link form: a memcpy of as many bytes into a fresh buffer.
void BM_DrawLink_Memcpy(benchmark::State& state) {
  const auto layers = std::get<std::vector<PortalLayer>>(draw8().value);
  const auto bytes = protocol::binary_codec::encode(layers);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DrawLink_Memcpy);

void BM_ProgramLine_Read(benchmark::State& state) {
  const std::string& line = program_line();
  for (auto _ : state) {
    auto m = read_portal_line(line);
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ProgramLine_Read)->Unit(benchmark::kMillisecond);

// Reference: nlohmann-json parsing the same line into its tree; the code stays base64 text.
void BM_ProgramLine_NlohmannParse(benchmark::State& state) {
  const std::string& line = program_line();
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ProgramLine_NlohmannParse)->Unit(benchmark::kMillisecond);

const std::string& code_text() {
  static const std::string text = [] {
    const auto tree = nlohmann::json::parse(program_line());
    return tree.at("Program").at("code").get<std::string>();
  }();
  return text;
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string& text = code_text();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (!base::base64::decode_to(out, text)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

// Reference: GnuTLS's decoder on the same text.
void BM_Base64Decode_GnuTLS(benchmark::State& state) {
  const std::string& text = code_text();
  const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned>(text.size())};
  for (auto _ : state) {
    gnutls_datum_t out{nullptr, 0};
    if (gnutls_base64_decode2(&in, &out) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data);
    gnutls_free(out.data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode_GnuTLS)->Unit(benchmark::kMillisecond);

}  // namespace
