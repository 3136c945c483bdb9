// The Portal renderer's engine: one frame of four layers (two crossings, each half on its own
// display) drawn with the built-in "spiral" on Mesa's llvmpipe, next to copying the frame's pixels
// (informational: a software rasteriser on a shared machine); and the latency from writing a Draw
// line on the renderer's pipe to the engine having handled it, next to the same bytes written and
// read through a pipe.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "quillmere/package/package.hpp"
#include "quillmere/renderer/engine.hpp"
#include "quillmere/renderer/layer_fixtures.hpp"
#include "quillmere/renderer/program.hpp"
#include "quillmere/renderer/recording_device.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::renderer;

PortalProgram spiral_program() {
  std::ifstream in(std::filesystem::path(QUILLMERE_BUILTIN_PORTALS) / "spiral.portal",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const auto package = package::read_package(bytes);
  PortalProgram p{"spiral", 1, {{package->source.begin(), package->source.end()}}, {}};
  for (const auto& slider : package->declaration.style) p.style_units.push_back(slider.unit);
  return p;
}

// Two crossings between two displays: attempts 1 and 2, each with an outgoing and an incoming
// half.
std::vector<protocol::portal_messages::PortalLayer> four_layers(std::size_t style_values) {
  std::vector<protocol::portal_messages::PortalLayer> layers;
  for (std::uint64_t attempt : {1, 2}) {
    auto out = testing::base_layer();
    out.attempt = attempt;
    out.screen = testing::display_screen(0, 0, 1920, 1080);
    out.edge = PortalEdge::Right;
    out.view.anchor = attempt == 1 ? 300 : 700;
    out.style.assign(style_values, 1.0);
    out.colors = {{52, 199, 89}};
    out.view.flash = {1, 1, 0, 0.1, domain::Stage::Full};
    auto in = out;
    in.screen = testing::display_screen(1920, 0, 1920, 1080);
    in.edge = PortalEdge::Left;
    in.incoming = true;
    layers.push_back(out);
    layers.push_back(in);
  }
  return layers;
}

void BM_EngineFrameFourLayers(benchmark::State& state) {
  auto device = create_gles_device();
  if (!device) {
    state.SkipWithError(device.error().text.c_str());
    return;
  }
  SimulatedWindowSystem windows({{{0, 0, 1920, 1080}, 96}, {{1920, 0, 3840, 1080}, 96}});
  auto engine = Engine::start(**device, windows, {}, Clock::now());
  const auto program = spiral_program();
  (void)(*engine)->program(program);
  auto layers = four_layers(program.style_units.size());
  for (auto _ : state) {
    layers[0].time += 0.016;
    (void)(*engine)->draw(layers, Clock::now());
    // Reading one window back waits for the frame to be rasterised.
    benchmark::DoNotOptimize((**device).read_back(*(*engine)->displays()[1].windows[1].target));
  }
}
BENCHMARK(BM_EngineFrameFourLayers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: copying as many bytes as the four windows hold.
void BM_CopyFourWindowsOfPixels(benchmark::State& state) {
  const std::size_t bytes = 4 * std::size_t{4} * 310 * 320;
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
}
BENCHMARK(BM_CopyFourWindowsOfPixels)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawLineToEngine(benchmark::State& state) {
  testing::RecordingDevice device;
  SimulatedWindowSystem windows({{{0, 0, 1920, 1080}, 96}, {{1920, 0, 3840, 1080}, 96}});
  auto engine = Engine::start(device, windows, {}, Clock::now());
  const PortalProgram program{"spiral", 1, {{'o', 'k'}}, {"", ""}};
  (void)(*engine)->program(program);
  const std::string line = protocol::portal_messages::portal_line(
      PortalMessage::draw(four_layers(program.style_units.size())));
  int fds[2];
  if (::pipe(fds) != 0) return;
  MessageQueue queue;
  std::thread reader([&] { (void)read_messages(fds[0], queue); });
  for (auto _ : state) {
    (void)!::write(fds[1], line.data(), line.size());
    queue.wait(std::nullopt);
    (void)(*engine)->pass(queue, Clock::now());
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  state.SetLabel(std::to_string(line.size()) + " bytes a line");
}
BENCHMARK(BM_DrawLineToEngine)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the same line written and read back through a pipe on one thread.
void BM_LineThroughAPipe(benchmark::State& state) {
  const std::string line =
      protocol::portal_messages::portal_line(PortalMessage::draw(four_layers(2)));
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::vector<char> buffer(line.size());
  for (auto _ : state) {
    (void)!::write(fds[1], line.data(), line.size());
    std::size_t got = 0;
    while (got < line.size())
      got += static_cast<std::size_t>(::read(fds[0], buffer.data() + got, line.size() - got));
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_LineThroughAPipe)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
