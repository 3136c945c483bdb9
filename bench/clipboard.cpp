// The Clipboard relay over real QUIC on 127.0.0.1: a 32 MiB Copy from A's clipboard to B's (from
// the moment Focus moves to B until B's clipboard holds it), next to a memcpy of as many bytes,
// with the peak resident memory of the process that holds both Nodes and the peak of its live
// heap; and how long a Pointer message takes from A's link queue to B's Mesh events, idle and while
// Copies flow on the link, also both in one run, taking turns.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/node/testing/clipboard_nodes.hpp"

// The live heap of the process through operator new and delete, and its peak: what the Nodes
// hold, unlike the resident size, which also keeps what the allocator has not given back.
namespace {
std::atomic<std::size_t> live_heap{0};
std::atomic<std::size_t> peak_heap{0};

void* counted_new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  const std::size_t now = live_heap.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peak_heap.load(std::memory_order_relaxed);
  while (now > peak && !peak_heap.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void counted_delete(void* p) noexcept {
  if (!p) return;
  live_heap.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace {

using namespace quillmere;
using namespace quillmere::node;
using namespace std::chrono_literals;
using node::testing::ClipboardPair;

constexpr std::size_t copy_bytes = clipboard::relay_limit;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The peak of the live heap since the last call, as MiB and as Copies per Node: both Nodes live in
// this process, so half of it is counted to each (the bench's own Copies included).
void report_peak_heap(benchmark::State& state) {
  const double peak = static_cast<double>(peak_heap.exchange(live_heap.load()));
  state.counters["peak_heap_MiB"] = peak / (1024.0 * 1024.0);
  state.counters["heap_per_node_x_copy"] = peak / 2.0 / static_cast<double>(copy_bytes);
}

bool wait_for(const std::function<bool()>& done) {
  return mesh::testing::eventually(done, 30s, 100us);
}

void BM_Copy32MiB(benchmark::State& state) {
  base::log::set_filter("off");
  mesh::testing::ThreadPool rt(4);
  ClipboardPair pair(rt);
  char fill = 'a';
  (void)peak_heap.exchange(live_heap.load());
  for (auto _ : state) {
    pair.focus_on("a");
    domain::ClipboardCopy copy = node::testing::text_copy(std::string(copy_bytes, fill));
    pair.a.board->user_copies(std::move(copy));
    const auto began = std::chrono::steady_clock::now();
    pair.a.focus_on("b");
    pair.b.focus_on("b");
    const bool arrived = wait_for([&] {
      return pair.b.board->inspect([&](const std::optional<domain::ClipboardCopy>& held) {
        return held && held->byte_len() == copy_bytes &&
               std::get<domain::ClipboardText>(held->representations[0]).text[0] == fill;
      });
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (!arrived) state.SkipWithError("the Copy did not arrive");
    fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  report_peak_heap(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * copy_bytes));
}
BENCHMARK(BM_Copy32MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Memcpy32MiB(benchmark::State& state) {
  std::vector<char> from(copy_bytes, 'x'), to(copy_bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), copy_bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * copy_bytes));
}
BENCHMARK(BM_Memcpy32MiB)->Unit(benchmark::kMillisecond);

// Sends `count` Pointers from A to B, one a millisecond, each stamped with its send time, and
// adds the time each took to reach B's events to `into`, and the time the sending call itself
// took to `sends` (a link's message is written on the caller's thread, which a Copy on the same
// connection may hold up); how many arrived within 30 s.
int time_pointers(ClipboardPair& pair, const mesh::MeshLinks& links, int count,
                  std::vector<double>& into, std::vector<double>* sends = nullptr) {
  auto now_us = [] {
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  int received = 0;
  // The receiver sleeps in its own context until B's next event (spinning on the events would
  // take a core from the Nodes and add to what it measures).
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (received < count && std::chrono::steady_clock::now() < end) {
          auto next = pair.b.net.connections->events.recv();
          auto e = co_await base::async::within(30s, std::move(next));
          if (!e || !*e) co_return;
          auto* m = std::get_if<mesh::mesh_event::Message>(&**e);
          if (!m) continue;
          auto* p = m->message.get_if<protocol::messages::Pointer>();
          if (!p) continue;
          into.push_back(now_us() - p->x);
          ++received;
        }
      },
      asio::detached);
  std::thread receiver([&] { io.run(); });
  for (int i = 0; i < count; ++i) {
    const double sent_at = now_us();
    links.send_to("b", PeerMessage(protocol::messages::Pointer{"b-1", sent_at, 0, {}}));
    if (sends) sends->push_back(now_us() - sent_at);
    std::this_thread::sleep_for(1ms);
  }
  receiver.join();
  return received;
}

// One Pointer every millisecond from A to B, 2,000 of them, each stamped with its send time;
// with range(0) 1 Copies of 32 MiB go from A to B on the same link meanwhile.
void BM_PointerLatency(benchmark::State& state) {
  base::log::set_filter("off");
  mesh::testing::ThreadPool rt(4);
  ClipboardPair pair(rt);
  const bool busy = state.range(0) != 0;
  const mesh::MeshLinks links = pair.a.net.connections->mesh_links();
  std::vector<double> latencies_us;
  for (auto _ : state) {
    std::atomic<bool> copying = busy;
    std::thread copier;
    if (busy) {
      copier = std::thread([&] {
        char fill = 'a';
        while (copying) {
          links.send_copy("b",
                          protocol::messages::Copy{
                              node::testing::text_copy(std::string(copy_bytes, fill)), {}, 1, "a"});
          std::this_thread::sleep_for(300ms);
          fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
        }
      });
    }
    std::this_thread::sleep_for(100ms);
    constexpr int count = 2000;
    const int received = time_pointers(pair, links, count, latencies_us);
    copying = false;
    if (copier.joinable()) copier.join();
    if (received < count) state.SkipWithError("Pointer messages went missing");
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) {
    return latencies_us.empty()
               ? 0.0
               : latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}
BENCHMARK(BM_PointerLatency)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Pointers at 1 kHz from A to B in rounds that take turns, idle and while 32 MiB Copies flow from
// A to B (one every 300 ms, the Node's relay path: A's link relay to B's relay and clipboard), so
// that both figures come from one run at one load: the p99 each way, what the Copies add to it
// (the goal: at most 1 ms), and the peak live heap per Node meanwhile.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void BM_PointerIdleAndDuringCopies(benchmark::State& state) {
  base::log::set_filter("off");
  mesh::testing::ThreadPool rt(4);
  ClipboardPair pair(rt);
  pair.focus_on("b");
  const mesh::MeshLinks links = pair.a.net.connections->mesh_links();
  constexpr int rounds = 3;
  constexpr int per_round = 1000;
  std::vector<double> idle_us, copying_us, idle_send_us, copying_send_us;
  int copies = 0;
  bool lost = false;
  (void)peak_heap.exchange(live_heap.load());
  for (auto _ : state) {
    for (int round = 0; round < 2 * rounds; ++round) {
      const bool busy = round % 2 == 1;
      std::atomic<bool> copying = busy;
      std::thread copier;
      if (busy) {
        copier = std::thread([&] {
          char fill = 'a';
          while (copying) {
            links.send_copy("b", protocol::messages::Copy{
                                     node::testing::text_copy(std::string(copy_bytes, fill)),
                                     {},
                                     static_cast<std::uint64_t>(1000 + copies),
                                     "a"});
            ++copies;
            std::this_thread::sleep_for(300ms);
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
          }
        });
        std::this_thread::sleep_for(100ms);
      }
      std::vector<double>& into = busy ? copying_us : idle_us;
      const int received =
          time_pointers(pair, links, per_round, into, busy ? &copying_send_us : &idle_send_us);
      copying = false;
      if (copier.joinable()) copier.join();
      if (received < per_round) lost = true;
      // The Copies of this round reach B before the next idle round starts.
      if (busy) std::this_thread::sleep_for(1s);
    }
  }
  if (lost) state.SkipWithError("Pointer messages went missing");
  const double idle_p99 = quantile(idle_us, 0.99);
  const double copying_p99 = quantile(copying_us, 0.99);
  state.counters["idle_p50_us"] = quantile(idle_us, 0.50);
  state.counters["idle_p99_us"] = idle_p99;
  state.counters["copying_p50_us"] = quantile(copying_us, 0.50);
  state.counters["copying_p99_us"] = copying_p99;
  state.counters["copying_max_us"] = quantile(copying_us, 1.0);
  state.counters["p99_added_ms"] = (copying_p99 - idle_p99) / 1000.0;
  state.counters["idle_send_p99_us"] = quantile(idle_send_us, 0.99);
  state.counters["copying_send_p99_us"] = quantile(copying_send_us, 0.99);
  state.counters["copies"] = copies;
  report_peak_heap(state);
}
BENCHMARK(BM_PointerIdleAndDuringCopies)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
