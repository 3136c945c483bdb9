// How long one frame of the largest size a Node may send keeps the Configurator's UI thread from
// answering: the window with its Group, Settings, Layout and Portal pages over the demo Node, the
// Group page or the Layout canvas shown, and one 4 MiB event (1.4 million empty members, one 4 MB
// display name, 10,000 members, a whole-frame Topology) decoded and applied on another thread as
// the store's reader does. A second thread pings the UI thread every 2 ms; the longest wait of a
// ping from the event's arrival until the window has settled is the block, reported as a ratio to
// its goal of 100 ms (goal_ratio ≤ 1 meets it), beside the decoding's own time off the UI thread.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "arrangement_view.hpp"
#include "group_view.hpp"
#include "large_frames.hpp"
#include "node_model.hpp"
#include "portal_view.hpp"
#include "qt_main.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/demo_shell.hpp"
#include "quillmere/configurator_kit/frame.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "settings_view.hpp"

namespace {

namespace kit = quillmere::configurator_kit;
namespace frames = quillmere::bench::frames;
using namespace quillmere::configurator;
using Clock = std::chrono::steady_clock;

// The window as the program builds it, over the demo Node, connected and on its Group page.
struct Window {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<kit::DemoNode> demo;
  std::unique_ptr<kit::NodeStore> store;
  std::thread thread;
  std::unique_ptr<MainWindow> window;

  Window() {
    demo.emplace(io.get_executor(), std::nullopt, std::nullopt, false, false);
    store = std::make_unique<kit::NodeStore>(io.get_executor(), demo->connector(),
                                             std::chrono::seconds(1));
    thread = std::thread([this] { io.run(); });
    WindowOptions o;
    o.store = store.get();
    o.pool = io.get_executor();
    o.demo = true;
    o.lock = kit::store_elevation(*store, demo->launcher());
    o.registration = std::make_unique<kit::DemoRegistration>();
    o.feedback = std::make_unique<kit::DemoFeedbackSender>();
    window = std::make_unique<MainWindow>(std::move(o));
    auto* settings = new SettingsView(*store, io.get_executor(), *window->registration());
    window->shell()->set_page(kit::MainTab::Settings, settings);
    NodeModel* node = window->node_model();
    QObject::connect(node, &NodeModel::changed, settings, &SettingsView::update_from_store);
    window->shell()->set_page(kit::MainTab::Arrangement,
                              new ArrangementView(*store, io.get_executor()));
    install_group_page(*window, *store);
    auto* portal = new PortalView(*store, io.get_executor());
    window->shell()->set_page(kit::MainTab::Portal, portal);
    QObject::connect(node, &NodeModel::changed, portal, &PortalView::update_from_store);
    window->resize(1100, 760);
    window->show();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (store->state() != kit::ConnectionState::Connected && Clock::now() < deadline) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    settle(std::chrono::milliseconds(500));
  }
  ~Window() {
    window.reset();
    work.reset();
    io.stop();
    thread.join();
  }
  // Runs the UI thread's loop for `quiet` at least.
  static void settle(Clock::duration quiet) {
    const auto until = Clock::now() + quiet;
    while (Clock::now() < until) QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
};

// Pings the UI thread every 2 ms from a thread of its own and keeps the longest wait for an
// answer while armed.
class Pinger {
 public:
  Pinger() : thread_([this] { run(); }) {}
  ~Pinger() {
    stop_ = true;
    thread_.join();
  }
  void arm() {
    longest_ns_ = 0;
    armed_ = true;
  }
  double disarm_ms() {
    armed_ = false;
    return static_cast<double>(longest_ns_.load()) / 1e6;
  }

 private:
  void run() {
    while (!stop_) {
      const auto sent = Clock::now();
      auto flag = std::make_shared<std::atomic<bool>>(false);
      QMetaObject::invokeMethod(
          qApp, [flag] { *flag = true; }, Qt::QueuedConnection);
      while (!*flag && !stop_) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (armed_) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
        std::int64_t seen = longest_ns_.load();
        while (waited > seen && !longest_ns_.compare_exchange_weak(seen, waited)) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<std::int64_t> longest_ns_{0};
  std::thread thread_;
};

kit::NodeEvent decoded_event(const std::string& text) {
  auto frame = kit::NodeFrame::decode(text);
  if (!frame) return kit::node_event::Other{};
  if (auto* event = std::get_if<kit::node_frame::Event>(&frame->value)) return event->value;
  return kit::node_event::Other{};
}

// Before each iteration the window is given back a small Members list and a small Topology, so
// that each frame is a change.
void run_frame(benchmark::State& state, const std::string& text) {
  static Window* shared = new Window();  // one window for the program: the demo Node takes a while
  Window& w = *shared;
  // The page shown: 0 the Group page, 1 the Layout canvas.
  w.window->shell()->select(state.range(0) == 0 ? kit::MainTab::Group : kit::MainTab::Arrangement);
  Window::settle(std::chrono::milliseconds(300));
  const kit::NodeEvent small_members = decoded_event(
      R"({"event":{"type":"Members","data":[{"node_id":"n0","display_name":"This PC",)"
      R"("this_node":true,"online":true},{"node_id":"n1","display_name":"Desk","online":true}]}})");
  Pinger pinger;
  double longest_ms = 0;
  double decode_ms = 0;
  for (auto _ : state) {
    w.store->apply(small_members);
    Window::settle(std::chrono::milliseconds(300));
    pinger.arm();
    std::atomic<bool> applied{false};
    std::thread reader([&] {
      const auto started = Clock::now();
      const kit::NodeEvent event = decoded_event(text);
      decode_ms = std::max(
          decode_ms, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      w.store->apply(event);
      applied = true;
    });
    // The reader's work and then the window's, until a quiet stretch follows.
    while (!applied) QApplication::processEvents(QEventLoop::AllEvents, 5);
    reader.join();
    Window::settle(std::chrono::milliseconds(800));
    longest_ms = std::max(longest_ms, pinger.disarm_ms());
  }
  state.counters["ui_block_ms"] = longest_ms;
  state.counters["goal_ratio"] = longest_ms / 100.0;
  state.counters["decode_ms_off_ui"] = decode_ms;
}

void BM_UiEmptyMembersFrame(benchmark::State& state) {
  run_frame(state, frames::empty_members_frame());
}
BENCHMARK(BM_UiEmptyMembersFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Arg(0)
    ->Arg(1);

void BM_UiLongNameFrame(benchmark::State& state) { run_frame(state, frames::long_name_frame()); }
BENCHMARK(BM_UiLongNameFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Arg(0)
    ->Arg(1);

void BM_UiManyMembersFrame(benchmark::State& state) {
  run_frame(state, frames::many_members_frame());
}
BENCHMARK(BM_UiManyMembersFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Arg(0)
    ->Arg(1);

void BM_UiTopologyFrame(benchmark::State& state) { run_frame(state, frames::topology_frame()); }
BENCHMARK(BM_UiTopologyFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Arg(0)
    ->Arg(1);

}  // namespace

int main(int argc, char** argv) { return quillmere::bench::run_qt_benchmarks(argc, argv); }
