// The Group page's update with 200 members and 50 join requests: a rebuild after a new member list
// (every card and row made again), and an update whose inputs are all unchanged (no rebuild, only
// the countdowns), with the rebuilds it caused counted.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "group_view.hpp"
#include "qt_main.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace {

namespace kit = quillmere::configurator_kit;
using quillmere::configurator::GroupView;

kit::SharedList<kit::MemberStatus> members(int count) {
  std::vector<kit::MemberStatus> list;
  for (int i = 0; i < count; ++i) {
    kit::MemberStatus m;
    m.node_id = "node-" + std::to_string(i);
    m.display_name = "Desk " + std::to_string(count - i);
    m.fingerprint = "ab:cd:" + std::to_string(i);
    m.online = i % 3 != 0;
    m.accepts_input = i % 5 != 0;
    m.this_node = i == 0;
    m.model = "Surface Laptop";
    m.os = "Windows 11 24H2";
    list.push_back(std::move(m));
  }
  return list;
}

kit::SharedList<kit::JoinRequestStatus> requests(int count) {
  std::vector<kit::JoinRequestStatus> list;
  for (int i = 0; i < count; ++i) {
    kit::JoinRequestStatus r;
    r.id = static_cast<std::uint64_t>(i + 1);
    r.node_id = "asking-" + std::to_string(i);
    r.display_name = "Laptop " + std::to_string(i);
    r.fingerprint = "12:34:" + std::to_string(i);
    r.code = "123456";
    r.expires_in_secs = 120;
    list.push_back(std::move(r));
  }
  return list;
}

// A page over a store whose Node never answers; its slices come from events applied by hand.
struct Page {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  kit::NodeStore store{io.get_executor(), "/nonexistent/quillmere-bench.sock",
                       std::chrono::seconds(1)};
  GroupView view{store};
  Page() {
    kit::ConfiguratorStatus status;
    status.node_id = "node-0";
    status.mesh_running = true;
    store.apply(kit::node_event::Status{status});
    store.apply(kit::node_event::JoinRequests{requests(50)});
    store.apply(kit::node_event::Members{members(200)});
    view.resize(900, 700);
    view.show();
    view.update_from_store();
    QApplication::processEvents();
  }
};

void BM_GroupRebuild200Members50Requests(benchmark::State& state) {
  Page p;
  for (auto _ : state) {
    p.store.apply(kit::node_event::Members{members(200)});  // a new list: a rebuild
    p.view.update_from_store();
    QApplication::processEvents();  // the old cards and rows go
  }
}
BENCHMARK(BM_GroupRebuild200Members50Requests)->Unit(benchmark::kMillisecond);

void BM_GroupIdenticalUpdate(benchmark::State& state) {
  Page p;
  const auto before = p.view.rebuilds();
  for (auto _ : state) p.view.update_from_store();
  state.counters["rebuilds"] = static_cast<double>(p.view.rebuilds() - before);
}
BENCHMARK(BM_GroupIdenticalUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return quillmere::bench::run_qt_benchmarks(argc, argv); }
