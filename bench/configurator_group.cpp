// The Group page's update: a rebuild-sized change with 200 members and 50 join requests, an update
// whose inputs are all unchanged (no rebuild, only the countdowns), one member changing in a Group
// of 1,000, the Node's republished join-request list on each countdown second with 32 requests
// waiting, 32 requests arriving at once, and a page going from no other member to 10,000 (with the
// resident memory it grew by at its peak). Each case reports its time as a ratio to its goal
// (goal_ratio ≤ 1 meets it).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "group_view.hpp"
#include "qt_main.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace {

namespace kit = quillmere::configurator_kit;
using quillmere::configurator::GroupView;

std::vector<kit::MemberStatus> member_items(int count) {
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

kit::SharedList<kit::MemberStatus> members(int count) { return member_items(count); }

kit::SharedList<kit::JoinRequestStatus> requests(int count, std::int64_t expires_in = 120) {
  std::vector<kit::JoinRequestStatus> list;
  for (int i = 0; i < count; ++i) {
    kit::JoinRequestStatus r;
    r.id = static_cast<std::uint64_t>(i + 1);
    r.node_id = "asking-" + std::to_string(i);
    r.display_name = "Laptop " + std::to_string(i);
    r.fingerprint = "12:34:" + std::to_string(i);
    r.code = "123456";
    r.expires_in_secs = expires_in;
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
  explicit Page(int member_count = 200, int request_count = 50) {
    kit::ConfiguratorStatus status;
    status.node_id = "node-0";
    status.mesh_running = true;
    store.apply(kit::node_event::Status{status});
    store.apply(kit::node_event::JoinRequests{requests(request_count)});
    store.apply(kit::node_event::Members{members(member_count)});
    view.resize(900, 700);
    view.show();
    view.update_from_store();
    settle();
  }
  void show() {
    view.update_from_store();
    QApplication::processEvents();  // the layouts settle, the page paints, old rows go
  }
  // The turns that build the rows which did not fit into the first; returns the longest.
  std::chrono::steady_clock::duration settle() {
    std::chrono::steady_clock::duration longest{};
    do {
      const auto started = std::chrono::steady_clock::now();
      QApplication::processEvents();
      longest = std::max(longest, std::chrono::steady_clock::now() - started);
    } while (view.rows_waiting() > 0);
    return longest;
  }
};

// The wall-clock time of the measured parts (the UI thread is busy for all of it), per iteration,
// as a ratio to its goal.
struct GoalClock {
  std::chrono::steady_clock::duration spent{};
  std::chrono::steady_clock::time_point started;
  void start() { started = std::chrono::steady_clock::now(); }
  void stop() { spent += std::chrono::steady_clock::now() - started; }
  void report(benchmark::State& state, double goal_seconds) const {
    const double each =
        std::chrono::duration<double>(spent).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["goal_ratio"] = each / goal_seconds;
  }
};

void BM_GroupRebuild200Members50Requests(benchmark::State& state) {
  Page p;
  for (auto _ : state) {
    p.store.apply(kit::node_event::Members{members(200)});  // a new list: a rebuild
    p.show();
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

// One member of 1,000 goes offline and comes back, one change per iteration. Goal: 2 ms.
void BM_GroupOneMemberChangeOf1000(benchmark::State& state) {
  Page p(1000, 0);
  auto items = member_items(1000);
  bool offline = false;
  GoalClock clock;
  for (auto _ : state) {
    offline = !offline;
    items[500].online = !offline;
    kit::SharedList<kit::MemberStatus> list(items);
    clock.start();
    p.store.apply(kit::node_event::Members{std::move(list)});
    p.show();
    clock.stop();
  }
  clock.report(state, 0.002);
}
BENCHMARK(BM_GroupOneMemberChangeOf1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Once a second while requests wait, the Node sends its list again with each countdown one second
// lower, and the window's tick redraws the countdowns. Goal: 1 ms per tick.
void BM_GroupCountdownTick32Requests(benchmark::State& state) {
  Page p(3, 32);
  std::int64_t left = 120;
  GoalClock clock;
  for (auto _ : state) {
    if (--left < 2) left = 120;
    auto list = requests(32, left);
    clock.start();
    p.store.apply(kit::node_event::JoinRequests{std::move(list)});
    p.view.update_from_store();
    p.view.tick();
    QApplication::processEvents();
    clock.stop();
  }
  clock.report(state, 0.001);
}
BENCHMARK(BM_GroupCountdownTick32Requests)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 join requests arrive at once (as many as the Node lets wait) on a page with two other
// members: the turn that shows their cards. Goal: 50 ms.
void BM_Group32RequestsArrive(benchmark::State& state) {
  Page p(3, 0);
  GoalClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    p.store.apply(kit::node_event::JoinRequests{requests(0)});
    p.show();
    p.settle();
    auto list = requests(32);
    state.ResumeTiming();
    clock.start();
    p.store.apply(kit::node_event::JoinRequests{std::move(list)});
    p.show();
    clock.stop();
    p.settle();
  }
  clock.report(state, 0.05);
}
BENCHMARK(BM_Group32RequestsArrive)->Unit(benchmark::kMillisecond)->UseRealTime();

long resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// A page with one other member is sent 10,000. Goal: 200 ms and 200 MB until the page shows the
// first of them; the rows beyond those are built in later turns, each reported as the longest turn
// and the time until all 500 are built.
void BM_GroupShow10000Members(benchmark::State& state) {
  Page p(2, 0);
  long grew_kib = 0;
  GoalClock clock;
  std::chrono::steady_clock::duration longest_turn{};
  std::chrono::steady_clock::duration all_built{};
  for (auto _ : state) {
    state.PauseTiming();
    p.store.apply(kit::node_event::Members{members(2)});
    p.show();
    p.settle();
    const long before = resident_kib("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
    auto list = members(10001);
    state.ResumeTiming();
    clock.start();
    const auto started = std::chrono::steady_clock::now();
    p.store.apply(kit::node_event::Members{std::move(list)});
    p.show();
    clock.stop();
    longest_turn = std::max(longest_turn, p.settle());
    all_built += std::chrono::steady_clock::now() - started;
    state.PauseTiming();
    grew_kib = std::max(grew_kib, resident_kib("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(grew_kib) * 1024 / 1e6;
  state.counters["memory_goal_ratio"] = static_cast<double>(grew_kib) * 1024 / 200e6;
  state.counters["longest_later_turn_ms"] =
      std::chrono::duration<double, std::milli>(longest_turn).count();
  state.counters["all_built_ms"] =
      std::chrono::duration<double, std::milli>(all_built).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  clock.report(state, 0.2);
}
BENCHMARK(BM_GroupShow10000Members)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return quillmere::bench::run_qt_benchmarks(argc, argv); }
