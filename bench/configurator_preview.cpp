// The Portal preview on the preview device (llvmpipe here): one stage view step (both Screens of
// a 1100 x 140 view drawn with the built-in "spiral" and read back; goal under 16 ms, one frame),
// one thumbnail pair at raster 1 and 2, and the memory 160 cached thumbnail pairs take.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "preview_gpu.hpp"
#include "preview_scene_view.hpp"
#include "qt_main.hpp"
#include "quillmere/package/package.hpp"

namespace {

namespace kit = quillmere::configurator_kit;
using quillmere::configurator::PreviewGpu;
using quillmere::configurator::PreviewSceneView;
using quillmere::configurator::PreviewThumbnails;

std::shared_ptr<const kit::PreviewSubject> spiral(double seed = 0.375) {
  std::ifstream in(std::filesystem::path(QUILLMERE_BUILTIN_PORTALS) / "spiral.portal",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto package = quillmere::package::read_package(bytes);
  if (!package) return nullptr;
  auto s = std::make_shared<kit::PreviewSubject>();
  s->id.key = "spiral";
  s->id.version = "1";
  s->program.code = kit::ByteBlock(quillmere::renderer::system_device_program(*package));
  kit::PortalDeclaration d;
  std::vector<kit::PortalSlider> sliders;
  for (const auto& x : package->declaration.style)
    sliders.push_back({x.key, x.label, x.unit, x.min, x.max, x.default_value});
  std::vector<kit::PortalSlot> slots;
  for (const auto& x : package->declaration.slots) slots.push_back({x.key, x.label});
  std::vector<kit::DeclaredPalette> palettes;
  for (const auto& p : package->declaration.palettes) {
    std::vector<std::pair<std::string, kit::Colour>> colours;
    for (const auto& [k, c] : p.colors) colours.push_back({k, kit::Colour(c.begin(), c.end())});
    palettes.push_back({p.name, kit::ColourMap(colours)});
  }
  d.style = sliders;
  d.slots = slots;
  d.palettes = palettes;
  s->program.declaration = d;
  s->seed = seed;
  return s;
}

void BM_PreviewStageStep(benchmark::State& state) {
  if (!PreviewGpu::shared()) {
    state.SkipWithError("no preview device");
    return;
  }
  PreviewSceneView view(false);
  view.resize(1100, 140);
  view.set_subject(spiral());
  for (auto _ : state) view.step();
  state.counters["goal_ms"] = 16;
}
BENCHMARK(BM_PreviewStageStep)->Unit(benchmark::kMillisecond);

void BM_PreviewThumbnailPair(benchmark::State& state) {
  if (!PreviewGpu::shared()) {
    state.SkipWithError("no preview device");
    return;
  }
  const double raster = static_cast<double>(state.range(0));
  PreviewThumbnails& thumbs = PreviewThumbnails::shared();
  const auto subject = spiral();
  for (auto _ : state) {
    thumbs.clear();
    thumbs.picture(subject, raster, nullptr);
    thumbs.draw_next();
  }
  if (thumbs.drawn() != 1) state.SkipWithError("no picture drawn");
}
BENCHMARK(BM_PreviewThumbnailPair)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_PreviewThumbnailMemory(benchmark::State& state) {
  if (!PreviewGpu::shared()) {
    state.SkipWithError("no preview device");
    return;
  }
  const double raster = static_cast<double>(state.range(0));
  PreviewThumbnails& thumbs = PreviewThumbnails::shared();
  std::size_t bytes = 0;
  for (auto _ : state) {
    thumbs.clear();
    for (int i = 0; i < 160; ++i) {
      const auto s = spiral(i / 160.0);
      thumbs.picture(s, raster, nullptr);
      thumbs.draw_next();
    }
    bytes = 0;
    for (int i = 0; i < 160; ++i) {
      const auto pictures = thumbs.picture(spiral(i / 160.0), raster, nullptr);
      if (pictures) bytes += pictures->left.sizeInBytes() + pictures->right.sizeInBytes();
    }
  }
  state.counters["pairs"] = static_cast<double>(thumbs.size());
  state.counters["pixel_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PreviewThumbnailMemory)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return quillmere::bench::run_qt_benchmarks(argc, argv); }
