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
#include "spiral_subject.hpp"

namespace {

namespace kit = quillmere::configurator_kit;
using quillmere::configurator::PreviewGpu;
using quillmere::configurator::PreviewSceneView;
using quillmere::configurator::PreviewThumbnails;

std::shared_ptr<const kit::PreviewSubject> spiral(double seed = 0.375) {
  return quillmere::bench::builtin_spiral(seed);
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
