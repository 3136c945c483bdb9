// The Clipboard relay over real QUIC on 127.0.0.1: a 32 MiB Copy from A's clipboard to B's (from
// the moment Focus moves to B until B's clipboard holds it), next to a memcpy of as many bytes,
// with the peak resident memory of the process that holds both Nodes; and how long a Pointer
// message takes from A's link queue to B's Mesh events, idle and while Copies flow on the link.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "quillmere/base/log.hpp"
#include "quillmere/node/testing/clipboard_nodes.hpp"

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

bool wait_for(const std::function<bool()>& done) {
  return mesh::testing::eventually(done, 30s, 100us);
}

void BM_Copy32MiB(benchmark::State& state) {
  base::log::set_filter("off");
  mesh::testing::ThreadPool rt(4);
  ClipboardPair pair(rt);
  char fill = 'a';
  for (auto _ : state) {
    pair.focus_on("a");
    domain::ClipboardCopy copy = node::testing::text_copy(std::string(copy_bytes, fill));
    pair.a.board->user_copies(copy);
    const auto began = std::chrono::steady_clock::now();
    pair.a.focus_on("b");
    pair.b.focus_on("b");
    const bool arrived = wait_for([&] {
      auto held = pair.b.board->content();
      return held && held->byte_len() == copy_bytes &&
             std::get<domain::ClipboardText>(held->representations[0]).text[0] == fill;
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (!arrived) state.SkipWithError("the Copy did not arrive");
    fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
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
    int received = 0;
    std::thread receiver([&] {
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (received < count && std::chrono::steady_clock::now() < end) {
        auto e = pair.b.net.connections->events.try_recv();
        if (!e) {
          std::this_thread::yield();
          continue;
        }
        auto* m = std::get_if<mesh::mesh_event::Message>(&*e);
        if (!m) continue;
        auto* p = m->message.get_if<protocol::messages::Pointer>();
        if (!p) continue;
        const double now = std::chrono::duration<double, std::micro>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        latencies_us.push_back(now - p->x);
        ++received;
      }
    });
    for (int i = 0; i < count; ++i) {
      const double sent = std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      links.send_to("b", PeerMessage(protocol::messages::Pointer{"b-1", sent, 0, {}}));
      std::this_thread::sleep_for(1ms);
    }
    receiver.join();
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

}  // namespace
