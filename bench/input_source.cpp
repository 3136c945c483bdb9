// The input-source loop on the pointer path and at rest.
// - One local pointer event through the loop (admission, the motion, the end-of-pass Focus
//   check, and every eighth millisecond the Pointer flush), in virtual time at 1000 Hz, next to
//   the same event through a bare channel.
// - Pointer event to Pointer message on the link in real time at 1000 Hz: latency p50/p99 and
//   messages per second.
// - The CPU time per second of an idle running Node (Node::run, QUIC bound on 127.0.0.1, no
//   members) next to an idle io_context.

#include "quillmere/node/input_source.hpp"

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <cmath>
#include <functional>

#include "quillmere/base/async/task.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/node/testing/input_source_access.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::node;
using namespace std::chrono_literals;

// Links to "b" that keep, for each Pointer queued, the instant and its x.
class TimedLinks final : public MemberLinks {
 public:
  bool is_connected(std::string_view node) const override { return node == "b"; }
  bool send_to(std::string_view node, PeerMessage message) const override {
    if (node != "b") return false;
    if (const auto* p = message.get_if<protocol::messages::Pointer>())
      pointers.emplace_back(std::chrono::steady_clock::now(), base::clock::Clock::now(), p->x);
    return true;
  }
  void broadcast(const PeerMessage&) const override {}
  std::vector<std::string> connected_nodes() const override { return {"b"}; }
  void send_copy(std::string_view, std::shared_ptr<const protocol::messages::Copy>) const override {
  }

  struct Sent {
    std::chrono::steady_clock::time_point real;
    base::clock::TimePoint at;
    double x;
  };
  mutable std::vector<Sent> pointers;
};

// Each event moves the pointer by one step; a Pointer's x tells which event it carries.
constexpr double start_x = 700.0;
constexpr double step_mm = 0.0001;
double event_of(double x) { return std::round((x - start_x) / step_mm); }

domain::Screen screen(std::string id, std::string node, double x) {
  domain::Screen s = domain::Screen::new_assumed(node, x, 0);
  s.id = std::move(id);
  s.width = 600;
  s.height = 400;
  return s;
}

// Node "a" holding the lease with Focus on b's Screen, its loop running on `io`.
struct Loop {
  asio::io_context io;
  platform::MockDesktop desktop;
  std::shared_ptr<TimedLinks> links = std::make_shared<TimedLinks>();
  std::shared_ptr<InputSource> state;
  base::async::BoundedSender<std::monostate> stop{
      base::async::bounded_channel<std::monostate>(1).first};
  base::async::BoundedSender<LocalInput> local{base::async::bounded_channel<LocalInput>(1).first};
  base::async::Sender<mesh::MeshEvent> events{base::async::channel<mesh::MeshEvent>().first};
  base::async::Sender<PreviewItem> previews{base::async::channel<PreviewItem>().first};
  base::async::Task task;

  Loop() {
    auto replica = std::make_shared<mesh::Replica>(
        "a", std::nullopt, 1,
        mesh::testing::members_map(
            {mesh::testing::Peer{
                 "a", mesh::testing::memory_identity("a"), mesh::testing::local(1), {}},
             mesh::testing::Peer{
                 "b", mesh::testing::memory_identity("b"), mesh::testing::local(2), {}}}));
    for (const domain::Screen& s : {screen("a-1", "a", 0), screen("b-1", "b", 600)})
      (void)replica->write_register(
          replica->lock(), mesh::RegisterKey::screen(s.id),
          mesh::RegisterValue::screen(mesh::ScreenEntry{s, true, false, s.x}));
    auto input = desktop.start()->input;
    const domain::Topology topology = replica->view()->topology;
    auto focus = FocusNode::create("a", input, std::nullopt);
    base::async::Watch<InputSourceStatus> status(InputSourceStatus{});
    input_source::set_capture_status(status, CaptureStatus{platform::Accessibility::Granted, {}});
    state = std::make_shared<InputSource>(
        "a", topology, topology.screens[0], std::move(*focus), Sender{"a", links, {}}, replica,
        base::async::Watch<protocol::registers::ClipboardPolicy>({}), status);
    parts_of(*state).lease().set_current(Focus{1, "a", "b", "b-1", start_x, 200}, true);
    state->begin_holding();
    auto [stop_tx, stop_rx] = base::async::bounded_channel<std::monostate>(1);
    auto [preview_tx, preview_rx] = base::async::channel<PreviewItem>();
    auto [event_tx, event_rx] = base::async::channel<mesh::MeshEvent>();
    auto [local_tx, local_rx] = base::async::bounded_channel<LocalInput>(128);
    stop = std::move(stop_tx);
    previews = std::move(preview_tx);
    events = std::move(event_tx);
    local = std::move(local_tx);
    LoopInputs inputs{std::move(stop_rx),   std::move(preview_rx), std::move(event_rx),
                      replica->subscribe(), std::move(local_rx),   desktop.watch_state()};
    task = base::async::spawn(
        io, "bench", [this, inputs = std::move(inputs)]() mutable -> asio::awaitable<void> {
          auto running = input_source::run(state, std::move(inputs));
          auto ended = co_await std::move(running);
          (void)ended;
        });
    base::clock::run_ready(io);
  }
  ~Loop() {
    (void)stop.try_send(std::monostate{});
    base::clock::run_ready(io);
  }

  void move(double dx) {
    platform::captured::Motion motion{domain::Point{0, 0}, domain::Point{dx, 0},
                                      domain::DesktopRect{0, 0, 600, 400}};
    (void)local.try_send(LocalInput{motion, base::clock::Clock::now()});
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_PointerEventThroughTheLoop(benchmark::State& bench) {
  base::clock::VirtualTime virtual_time;
  Loop loop;
  std::uint64_t events = 0;
  for (auto _ : bench) {
    loop.move(step_mm);
    base::clock::advance(loop.io, 1ms);
    ++events;
  }
  const double seconds = static_cast<double>(events) / 1000.0;
  bench.counters["pointer_messages_per_s"] =
      static_cast<double>(loop.links->pointers.size()) / seconds;
  // The delay coalescing adds, in virtual time: each message carries the newest position, whose
  // event k was taken k - 1 ms after the start.
  std::vector<double> delay_ms;
  const base::clock::TimePoint begin = base::clock::VirtualTime::origin;
  for (const auto& sent : loop.links->pointers) {
    const double taken_ms = event_of(sent.x) - 1.0;
    const double sent_ms = std::chrono::duration<double, std::milli>(sent.at - begin).count();
    delay_ms.push_back(sent_ms - taken_ms);
  }
  bench.counters["coalescing_delay_p50_ms"] = percentile(delay_ms, 0.5);
  bench.counters["coalescing_delay_p99_ms"] = percentile(delay_ms, 0.99);
}
BENCHMARK(BM_PointerEventThroughTheLoop);

// The reference: the same event through a bare channel, sent and taken.
void BM_PointerEventThroughAChannel(benchmark::State& bench) {
  auto [tx, rx] = base::async::bounded_channel<LocalInput>(128);
  platform::captured::Motion motion{domain::Point{0, 0}, domain::Point{1, 0},
                                    domain::DesktopRect{0, 0, 1920, 1080}};
  for (auto _ : bench) {
    (void)tx.try_send(LocalInput{motion, base::clock::Clock::now()});
    auto got = rx.try_recv();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_PointerEventThroughAChannel);

// Real time: one event each millisecond for a second; the latency of each Pointer is counted
// from the taking of the event whose position it carries.
void BM_PointerLatencyAt1000Hz(benchmark::State& bench) {
  for (auto _ : bench) {
    Loop loop;
    std::vector<std::chrono::steady_clock::time_point> taken;
    const auto start = std::chrono::steady_clock::now();
    for (int ms = 0; ms < 1000; ++ms) {
      const auto due = start + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < due) {
        loop.io.restart();
        loop.io.run_for(std::chrono::microseconds(100));
      }
      taken.push_back(std::chrono::steady_clock::now());
      loop.move(step_mm);
      loop.io.restart();
      loop.io.poll();
    }
    const auto end = std::chrono::steady_clock::now();
    std::vector<double> latency_us;
    for (const auto& sent : loop.links->pointers) {
      const double k = event_of(sent.x);
      if (k < 1 || k > static_cast<double>(taken.size())) continue;
      latency_us.push_back(std::chrono::duration<double, std::micro>(
                               sent.real - taken[static_cast<std::size_t>(k) - 1])
                               .count());
    }
    bench.counters["latency_p50_us"] = percentile(latency_us, 0.5);
    bench.counters["latency_p99_us"] = percentile(latency_us, 0.99);
    bench.counters["pointer_messages_per_s"] = static_cast<double>(loop.links->pointers.size()) /
                                               std::chrono::duration<double>(end - start).count();
  }
}
BENCHMARK(BM_PointerLatencyAt1000Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs io for one real second per iteration and reports the share of one core it used. `setup`
// starts the work and gives back what ends it.
template <class Setup>
void idle_cpu(benchmark::State& bench, Setup setup) {
  asio::io_context io;
  std::function<void()> teardown = setup(io);
  io.restart();
  io.run_for(200ms);  // start-up traffic settles
  double cpu = 0.0;
  double wall = 0.0;
  for (auto _ : bench) {
    const double c0 = thread_cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    io.restart();
    io.run_for(1s);
    cpu += thread_cpu_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  bench.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
  bench.counters["share_of_the_0.1%_goal"] = (100.0 * cpu / wall) / 0.1;
  teardown();
}

void BM_IdleRunningNodeCpu(benchmark::State& bench) {
  idle_cpu(bench, [](asio::io_context& io) -> std::function<void()> {
    auto identity = transport::endpoint::create_identity();
    auto replica = std::make_shared<mesh::Replica>("a", std::nullopt, 1, mesh::RegisterMap{});
    mesh::testing::write_screen(*replica, "a-1", "a", 0);
    NodeStart start;
    start.node_id = "a";
    start.identity = *identity;
    start.bind_address = base::SocketAddr::v4({127, 0, 0, 1}, 0);
    start.desktop = std::make_shared<platform::MockDesktop>();
    start.replica = replica;
    start.interface_addresses = [] { return std::vector<base::SocketAddr>{}; };
    auto node = std::make_shared<std::optional<RunningNode>>();
    asio::co_spawn(
        io,
        [node, start = std::move(start)]() mutable -> asio::awaitable<void> {
          auto running = Node::run(std::move(start));
          auto started = co_await std::move(running);
          if (started) node->emplace(std::move(*started));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    return [&io, node] {
      if (!*node) return;
      bool done = false;
      asio::co_spawn(
          io,
          [node, &done]() -> asio::awaitable<void> {
            auto stopping = supervise_input_loop(std::move(**node));
            co_await std::move(stopping);
            done = true;
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      while (!done) {
        io.restart();
        io.run_for(10ms);
      }
    };
  });
}
BENCHMARK(BM_IdleRunningNodeCpu)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: an io_context that only waits.
void BM_IdleIoContextCpu(benchmark::State& bench) {
  idle_cpu(bench, [](asio::io_context& io) -> std::function<void()> {
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        io.get_executor());
    return [guard] { guard->reset(); };
  });
}
BENCHMARK(BM_IdleIoContextCpu)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
