// The Layout canvas page's drawing during a drag: one render pass of 16 Screens (tiles updated,
// hop zones and minimap rebuilt) followed by painting the whole canvas, 1,000 x 640 DIPs, on Qt's
// software rasteriser. Goal: well under a 16 ms frame.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "arrangement_view.hpp"
#include "qt_main.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "quillmere/configurator_kit_testing/recording_store.hpp"

namespace {

namespace kit = quillmere::configurator_kit;
using quillmere::configurator::ArrangementView;

// Four Devices of four Screens each, as the kit's canvas benchmark arranges them.
kit::ConfiguratorTopology sixteen_screens() {
  std::vector<kit::ConfiguratorScreen> screens;
  for (int node = 0; node < 4; ++node) {
    for (int i = 0; i < 4; ++i) {
      kit::Screen s;
      s.id = "screen-" + std::to_string(node) + "-" + std::to_string(i);
      s.node_id = "node-" + std::to_string(node);
      s.width = 400 + 80 * ((node + i) % 3);
      s.height = 220 + 30 * ((node * i) % 3);
      s.x = i * 560.0 + (node % 2) * 140;
      s.y = node * 330.0 + (i % 2) * 35;
      s.system = kit::SystemDisplay{kit::DesktopRect{0, 0, 1920, 1080}, {}, i == 0};
      screens.push_back({s, true});
    }
  }
  return {1, kit::SharedList<kit::ConfiguratorScreen>(std::move(screens))};
}

asio::awaitable<std::optional<kit::IpcFailure>> drop(std::optional<kit::CrossingPreviewRequest>) {
  co_return std::nullopt;
}

// A page over the 16 Screens, shown offscreen, with a Screen selected and being dragged.
struct Page {
  asio::io_context io;
  // The store never connects; the page reads the arrangement from the recording store.
  kit::NodeStore store{io.get_executor(), "/nonexistent/quillmere-bench.sock",
                       std::chrono::seconds(1)};
  kit::testing::RecordingStore arrangement;
  std::unique_ptr<ArrangementView> view;
  QSize size;
  int step = 0;

  Page() {
    arrangement.topology_value = sixteen_screens();
    ArrangementView::Options o;
    o.arrangement = &arrangement;
    o.preview_sender = drop;
    view = std::make_unique<ArrangementView>(store, io.get_executor(), std::move(o));
    view->resize(1000, 700);
    view->show();
    QApplication::processEvents();
    size = view->canvas()->size();
    view->canvas_state().selection = kit::ArrangementSelection{"screen-1-1", {}};
    view->editor().begin({{}, "screen-1-1"});
  }
  ~Page() { view->editor().cancel(); }
  void move() {
    ++step;
    view->editor().move(step % 400 * 1.5, 40 * std::sin(step / 15.0),
                        view->canvas_state().viewport.scale, std::nullopt);
  }
  void counters(benchmark::State& state) const {
    state.counters["zones"] = static_cast<double>(view->zones().size());
    state.counters["width"] = size.width();
    state.counters["height"] = size.height();
  }
};

// One pointer move: the render pass and a paint of the whole canvas.
void BM_RenderAndPaintDuringDrag16Screens(benchmark::State& state) {
  Page page;
  QImage frame(page.size, QImage::Format_RGB32);
  for (auto _ : state) {
    page.move();
    page.view->render();
    QPainter p(&frame);
    page.view->paint_canvas(p, QRect(QPoint(0, 0), page.size));
  }
  page.counters(state);
}
BENCHMARK(BM_RenderAndPaintDuringDrag16Screens)->Unit(benchmark::kMillisecond);

// The render pass alone (layers and tiles brought up to date, no painting).
void BM_RenderPassDuringDrag16Screens(benchmark::State& state) {
  Page page;
  for (auto _ : state) {
    page.move();
    page.view->render();
  }
  page.counters(state);
}
BENCHMARK(BM_RenderPassDuringDrag16Screens)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quillmere::bench::run_qt_benchmarks(argc, argv); }
