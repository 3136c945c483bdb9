// The Configurator window's refresh and wordmark: how many Applys a steady 1,000 Changed a second
// cause and what one Apply costs; what a moving wordmark frame (both curtains, 280 x 34 px) costs
// on the preview device (llvmpipe here), against the same picture computed by the CPU reference;
// and how many frames a wordmark standing still draws (0).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "preview_gpu.hpp"
#include "qt_main.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "quillmere/configurator_kit/wordmark.hpp"
#include "wordmark_widget.hpp"

namespace {

namespace kit = quillmere::configurator_kit;
using quillmere::configurator::MainWindow;
using quillmere::configurator::WindowOptions;
using quillmere::configurator::Wordmark;

// A window over a store whose Node never answers (it stays connecting and retries).
struct Window {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  kit::NodeStore store{io.get_executor(), "/nonexistent/quillmere-bench.sock",
                       std::chrono::seconds(1)};
  std::unique_ptr<MainWindow> window;
  Window() {
    WindowOptions o;
    o.store = &store;
    o.pool = io.get_executor();
    window = std::make_unique<MainWindow>(std::move(o));
    window->show();
    QApplication::processEvents();
  }
  ~Window() {
    window.reset();
    work.reset();
    io.stop();
    thread.join();
  }
};

// One second of Changed at 1,000 a second from another thread while the UI thread runs its loop.
void BM_ChangedAtThousandPerSecond(benchmark::State& state) {
  Window w;
  std::uint64_t applies = 0;
  std::uint64_t changes = 0;
  for (auto _ : state) {
    const auto before = w.window->applies();
    // The UI thread sleeps in its own loop between events (processEvents would return at once
    // with nothing queued and spin); the producer ends the loop after its last change.
    QEventLoop loop;
    std::thread producer([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
        w.window->queue_update();
      }
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    producer.join();
    QApplication::processEvents();
    applies += w.window->applies() - before;
    changes += 1000;
  }
  state.counters["applies_per_1000_changed"] =
      benchmark::Counter(static_cast<double>(applies) * 1000.0 / static_cast<double>(changes));
}
BENCHMARK(BM_ChangedAtThousandPerSecond)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// One Apply of the window (the refresh each coalesced Changed ends in).
void BM_Apply(benchmark::State& state) {
  Window w;
  for (auto _ : state) w.window->apply();
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMicrosecond);

// A moving frame: both curtains, 280 x 34 px at scale 1, on the preview device.
void BM_WordmarkMovingFrame(benchmark::State& state) {
  if (!quillmere::configurator::PreviewGpu::shared()) {
    state.SkipWithError("no preview device");
    return;
  }
  QWidget bar;
  bar.resize(1200, 48);
  auto* mark = new Wordmark(&bar);
  bar.show();
  mark->set_curtain_width(280);
  mark->set(kit::StatusChip::Sharing, true, true, true);
  mark->stop_rendering();  // frames are drawn by the loop below
  const auto before = mark->draws();
  for (auto _ : state) mark->draw();
  state.counters["frames"] = benchmark::Counter(static_cast<double>(mark->draws() - before));
}
BENCHMARK(BM_WordmarkMovingFrame)->Unit(benchmark::kMicrosecond);

// The same two curtains from the CPU reference, for comparison.
void BM_WordmarkFrameCpuReference(benchmark::State& state) {
  const auto colors = kit::WordmarkColors::for_chip(kit::StatusChip::Sharing, true);
  double time = 1000;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      auto image = kit::aurora_image(kit::CurtainBlock::make(280, 34, time, side, 1, true, colors));
      benchmark::DoNotOptimize(image.data());
    }
    time += 0.05;
  }
}
BENCHMARK(BM_WordmarkFrameCpuReference)->Unit(benchmark::kMicrosecond);

// Refreshes of a wordmark standing still: frames drawn per 1,000 refreshes (0).
void BM_WordmarkStillRefresh(benchmark::State& state) {
  if (!quillmere::configurator::PreviewGpu::shared()) {
    state.SkipWithError("no preview device");
    return;
  }
  QWidget bar;
  bar.resize(1200, 48);
  auto* mark = new Wordmark(&bar);
  bar.show();
  mark->set_curtain_width(280);
  mark->set(kit::StatusChip::OnlyThisPc, false, true, true);
  QApplication::processEvents();
  const auto before = mark->draws();
  std::uint64_t refreshes = 0;
  for (auto _ : state) {
    mark->set(kit::StatusChip::OnlyThisPc, false, true, true);
    ++refreshes;
  }
  state.counters["redraws_while_still"] =
      benchmark::Counter(static_cast<double>(mark->draws() - before));
  state.counters["refreshes"] = benchmark::Counter(static_cast<double>(refreshes));
}
BENCHMARK(BM_WordmarkStillRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return quillmere::bench::run_qt_benchmarks(argc, argv); }
