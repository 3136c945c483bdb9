// The image conversions on the clipboard relay's path, for a 3840 x 2160 RGBA image: writing a
// PNG Copy builds the DIBV5 beside it, and reading a bitmap-only clipboard decodes the DIB and
// encodes a PNG. Each runs next to a memcpy of the image's pixels (the floor of touching them
// once), and reports the peak memory one conversion takes ("peak_MiB", measured in a child
// process so the benchmark's own heap does not count).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "quillmere/platform/windows/clipboard.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::platform::windows;

constexpr std::uint32_t width = 3840;
constexpr std::uint32_t height = 2160;

// A photo-like image: smooth gradients with some noise, so the PNG is neither trivial nor
// incompressible.
images::Rgba test_image() {
  images::Rgba image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1103515245 + 12345;
      std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / width + (noise >> 29));
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>((x + y) / 32);
      p[3] = 255;
    }
  }
  return image;
}

const images::Rgba& image() {
  static const images::Rgba i = test_image();
  return i;
}
const std::vector<std::uint8_t>& png() {
  static const std::vector<std::uint8_t> p = *images::encode_png(image());
  return p;
}
const std::vector<std::uint8_t>& dibv5() {
  static const std::vector<std::uint8_t> d = *images::dibv5_from_png(png());
  return d;
}

long max_rss_kib_of_child(const std::function<void()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return 0;
  return usage.ru_maxrss;
}

// The memory one run of `work` adds at its peak, beyond a child that does nothing.
double peak_mib(const std::function<void()>& work) {
  const long idle = max_rss_kib_of_child([] {});
  const long busy = max_rss_kib_of_child(work);
  return static_cast<double>(busy - idle) / 1024.0;
}

void BM_PngToDibv5(benchmark::State& state) {
  const auto& input = png();
  for (auto _ : state) benchmark::DoNotOptimize(images::dibv5_from_png(input));
  state.counters["peak_MiB"] =
      peak_mib([&] { benchmark::DoNotOptimize(images::dibv5_from_png(input)); });
  state.counters["png_MiB"] = static_cast<double>(input.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image().pixels.size()));
}
BENCHMARK(BM_PngToDibv5)->Unit(benchmark::kMillisecond);

void BM_ReadBitmapClipboardAsPng(benchmark::State& state) {
  SimulatedClipboardApi api;
  api.put({{cf_dibv5, dibv5()}});
  for (auto _ : state) benchmark::DoNotOptimize(read_clipboard(api));
  state.counters["peak_MiB"] = peak_mib([&] { benchmark::DoNotOptimize(read_clipboard(api)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image().pixels.size()));
}
BENCHMARK(BM_ReadBitmapClipboardAsPng)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfThePixels(benchmark::State& state) {
  std::vector<std::uint8_t> out(image().pixels.size());
  for (auto _ : state) {
    std::memcpy(out.data(), image().pixels.data(), out.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MemcpyOfThePixels)->Unit(benchmark::kMillisecond);

}  // namespace
