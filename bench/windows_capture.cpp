// The Windows capture's hot paths on the simulated input system: the decisions taken inside the
// low-level hooks (which must never wait; the goal is under 2 us each), and the way of one
// hardware key event through the hooks of the capture worker to the adapter's next_event.
//
// References in the same run: the bare key-table lookup and one non-blocking send and take on
// the event channel (the least a reported key costs), and one round trip between two threads over
// a mutex and condition variable (the least a crossing to the worker and back costs).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quillmere/platform/key_codes.hpp"
#include "quillmere/platform/simulated_input_system.hpp"
#include "quillmere/platform/windows_capture/tracking.hpp"
#include "quillmere/platform/windows_capture/worker.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::platform;
using namespace quillmere::platform::windows_capture;

struct Tracked {
  SimulatedInputSystem system;
  std::pair<EventSender, EventReceiver> channel =
      base::async::bounded_channel<CaptureEvent>(event_capacity);
  TrackingState state{channel.first, system};
  Tracked() { state.set_active(true); }
};

// A local key press and release, each reported: the decision and the owner taking the event.
void BM_KeyDecision(benchmark::State& bench) {
  Tracked t;
  bool pressed = true;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(t.state.key_decision(0x1E, false, pressed, false));
    benchmark::DoNotOptimize(t.channel.second.try_recv());
    pressed = !pressed;
  }
}
BENCHMARK(BM_KeyDecision);

// A pointer motion on the Layout walk (held on its display): the cursor read, the domain's step,
// the display lookup and the reported motion, taken by the owner.
void BM_PointerDecision(benchmark::State& bench) {
  Tracked t;
  t.system.set_monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  t.state.set_layout({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, domain::PointerMode::held());
  t.system.set_cursor({500, 500});
  double x = 501;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(t.state.pointer_decision({x, 500}, std::nullopt, false));
    benchmark::DoNotOptimize(t.channel.second.try_recv());
    x = x == 501 ? 499 : 501;
  }
}
BENCHMARK(BM_PointerDecision);

void BM_ReferenceKeyLookupAndChannel(benchmark::State& bench) {
  auto [tx, rx] = base::async::bounded_channel<CaptureEvent>(event_capacity);
  for (auto _ : bench) {
    const auto usage = usage_for_scan_code(0x1E, false);
    benchmark::DoNotOptimize(usage);
    benchmark::DoNotOptimize(tx.try_send(
        CaptureEvent{0, captured::Key{usage.value_or(0), true, 0}, base::clock::Clock::now()}));
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_ReferenceKeyLookupAndChannel);

void report_percentiles(benchmark::State& bench, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  bench.counters["p50_us"] = us[us.size() / 2];
  bench.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One hardware key through the worker's hooks and the event channel to next_event.
void BM_HardwareEventToNextEvent(benchmark::State& bench) {
  auto system = std::make_shared<SimulatedInputSystem>();
  asio::io_context io;
  auto run = [&](auto awaitable) {
    using T = typename decltype(awaitable)::value_type;
    std::optional<T> out;
    asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr, T v) { out = std::move(v); });
    while (!out) {
      io.poll();
      if (io.stopped()) io.restart();
    }
    return std::move(*out);
  };
  StartedCapture started = run(quillmere::platform::windows_capture::windows_capture(system));
  if (started.state.unavailable) {
    bench.SkipWithError("the capture did not start");
    return;
  }
  std::vector<double> us;
  bool pressed = true;
  for (auto _ : bench) {
    const auto t0 = std::chrono::steady_clock::now();
    system->key(0x1E, false, pressed);
    std::optional<CapturedInput> got = run(started.session->next_event());
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(got);
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    bench.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
    pressed = !pressed;
  }
  report_percentiles(bench, us);
}
BENCHMARK(BM_HardwareEventToNextEvent)->UseManualTime()->Iterations(5000);

// The reference: a round trip to another thread and back over a mutex and condition variable.
void BM_ReferenceThreadRoundTrip(benchmark::State& bench) {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t asked = 0, answered = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock lock(m);
    while (true) {
      cv.wait(lock, [&] { return stop || asked != answered; });
      if (stop) return;
      answered = asked;
      cv.notify_all();
    }
  });
  std::vector<double> us;
  for (auto _ : bench) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(m);
      ++asked;
      cv.notify_all();
      cv.wait(lock, [&] { return answered == asked; });
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    bench.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  peer.join();
  report_percentiles(bench, us);
}
BENCHMARK(BM_ReferenceThreadRoundTrip)->UseManualTime()->Iterations(5000);

}  // namespace
