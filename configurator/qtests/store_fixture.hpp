#pragma once
// What the widget suites build their pages on: a store over a console Node's socket or over the
// in-process demo Node, its loop on one thread (as the Configurator runs it), and the unlock each
// kind of Node takes. A suite's fixture derives from it and adds its window or page, and its
// destructor closes the window and then stops the pool.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "console_node.hpp"
#include "group_view.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator/main_window.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/elevated_child.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator::testing {

// The store's Node: the demo Node, or the console Node, which the test starts when it chooses to
// (Console) or which is started before the store (StartedConsole).
enum class NodeKind { Demo, Console, StartedConsole };

// What a caller that is not elevated would start.
inline configurator_kit::ElevationSystem& elevation_system() {
  static const auto system = configurator_kit::ElevationSystem::platform();
  return *system;
}

struct StoreFixture {
  ConsoleNode node;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::optional<configurator_kit::DemoNode> demo;
  std::unique_ptr<configurator_kit::NodeStore> store;
  // The store's connection loop, for a page shown without the window (the window runs its own).
  base::async::Task loop;

  // `demo_without_portals`: the demo Node's catalogue is empty.
  explicit StoreFixture(NodeKind kind, bool demo_without_portals = false) {
    if (kind == NodeKind::Demo) {
      demo.emplace(io.get_executor(), std::nullopt, std::nullopt, false, demo_without_portals);
      store = std::make_unique<configurator_kit::NodeStore>(io.get_executor(), demo->connector(),
                                                            std::chrono::milliseconds(200));
    } else {
      if (kind == NodeKind::StartedConsole && !node.start())
        qFatal("the console Node did not start");
      store = std::make_unique<configurator_kit::NodeStore>(
          io.get_executor(), node.socket().toStdString(), std::chrono::milliseconds(200));
    }
    // One thread, as the Configurator runs its loop.
    threads.emplace_back([this] { io.run(); });
  }
  ~StoreFixture() { stop_pool(); }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  // Ends the store's loop, then the pool's threads. A fixture calls it once its window is gone,
  // before the members that work still running on the pool may use go.
  void stop_pool() {
    if (threads.empty()) return;
    if (loop.valid()) {
      loop.abort();
      while (!loop.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  void run_loop(const char* name) {
    loop = base::async::spawn(io, name, [this] { return store->run_async(); });
  }
  // The unlock: the demo's own, or, as the console Node runs as this user, in-process for an
  // elevated caller.
  std::unique_ptr<configurator_kit::SessionElevation> lock() {
    if (demo) return configurator_kit::store_elevation(*store, demo->launcher());
    return configurator_kit::store_elevation(
        *store, configurator_kit::session_launcher(
                    node.socket().toStdString(), configurator_kit::NodeRegistration::is_elevated(),
                    elevation_system()));
  }
  // A window's options over this store and its pool, with its unlock.
  WindowOptions window_options() {
    WindowOptions o;
    o.store = store.get();
    o.pool = io.get_executor();
    o.lock = lock();
    o.demo = demo.has_value();
    return o;
  }
};

// A window with its Group page over a store on the demo Node or on a console Node's socket.
struct GroupWindowFixture : StoreFixture {
  std::unique_ptr<MainWindow> window;
  GroupView* page = nullptr;

  explicit GroupWindowFixture(NodeKind kind) : StoreFixture(kind) {
    window = std::make_unique<MainWindow>(window_options());
    page = install_group_page(*window, *store);
    window->show();
  }
  ~GroupWindowFixture() {
    window.reset();
    stop_pool();
  }
};

}  // namespace quillmere::configurator::testing
