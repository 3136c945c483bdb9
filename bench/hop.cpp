// Pointer motion from the Input source to a remote Focus Node over real QUIC on 127.0.0.1, next to
// the same path over TLS 1.3 on TCP:
// - the flush of one Pointer on Node a until its insertion on Node b's input back-end (p50, p99;
//   goal p99 < 0.5 ms), one flush per millisecond;
// - 1000 Hz of scripted pointer samples on a (each through the pointer-sample step, a flush every
//   8 ms as the input-source task coalesces them) until their insertion on b: the capture-to-
//   insertion time of the oldest sample each flush carries (goal p99 <= 8.5 ms) and the CPU the
//   Nodes' own work took per Node, as a share of one core: every thread but the benchmark's,
//   and of the benchmark's thread only the pointer-sample steps and flushes it runs for Node a
//   (its sleeps and wake-ups between samples are the harness's).
// With each flush benchmark also the context switches per Pointer of every thread but the
// benchmark's own (which sends, then sleeps until the insertion wakes it), and how many of them
// were preemptions rather than waits.
// Node b waits for its Mesh events in a coroutine, as its input-source task does.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/quic_nodes.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/pointer_sample.hpp"
#include "quillmere/node/testing/input_source_access.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/protocol/binary_codec.hpp"
#include "tls_tcp.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::mesh::testing;
using Steady = std::chrono::steady_clock;
using protocol::messages::PeerMessage;

constexpr int kFlushes = 2000;
constexpr auto kRunFor = std::chrono::seconds(3);

domain::Screen screen(std::string id, std::string node, double x) {
  domain::Screen s = domain::Screen::new_assumed(node, x, 0);
  s.id = std::move(id);
  return s;
}

domain::Topology desk() {
  domain::Topology t;
  t.screens = {screen("a-1", "a", 0), screen("b-1", "b", 600)};
  return t;
}

// CPU time (from each thread's schedstat, in nanoseconds) and context switches (all, and the
// preemptions among them) of every thread of this process but the calling one.
struct OtherThreads {
  double cpu_s = 0;
  double switches = 0;
  double preempted = 0;

  static OtherThreads now() {
    OtherThreads c;
    const std::string self = std::to_string(::gettid());
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.' || self == entry->d_name) continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream schedstat(base + "/schedstat");
        double on_cpu_ns = 0;
        if (schedstat >> on_cpu_ns) c.cpu_s += on_cpu_ns / 1e9;
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line)) {
          const bool waited = line.starts_with("voluntary_ctxt_switches:");
          const bool preempted = line.starts_with("nonvoluntary_ctxt_switches:");
          if (!waited && !preempted) continue;
          const double n = std::stod(line.substr(line.find(':') + 1));
          c.switches += n;
          if (preempted) c.preempted += n;
        }
      }
      ::closedir(tasks);
    }
    return c;
  }
};

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void report(benchmark::State& state, std::vector<double> micros, const char* prefix) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters[std::string(prefix) + "p50_us"] = at(0.50);
  state.counters[std::string(prefix) + "p99_us"] = at(0.99);
}

// Node b's side: its Focus Node holds Focus on b-1 and inserts every Pointer; the instant of each
// insertion is kept.
struct Receiver {
  Receiver() {
    input = desktop.start()->input;
    node.emplace(std::move(*node::FocusNode::create("b", input, std::nullopt)));
    node->focused_screen = "b-1";
    (void)node->receive_focus(*topology.screen("b-1"), 700, 100);
  }
  void insert(const PeerMessage& message) {
    if (message.get_if<protocol::messages::Pointer>() == nullptr) return;
    if (node->apply_remote_input(message, topology)) {
      const auto now = Steady::now();
      {
        std::lock_guard lock(mutex);
        inserted.push_back(now);
        count.store(inserted.size(), std::memory_order_release);
      }
      arrived.notify_one();
    }
  }
  Steady::time_point at(std::size_t i) {
    std::lock_guard lock(mutex);
    return inserted.at(i);
  }
  // Sleeps (does not spin) until n insertions were made.
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return inserted.size() >= n; });
  }

  platform::MockDesktop desktop;
  std::shared_ptr<platform::InputBackend> input;
  domain::Topology topology = desk();
  std::optional<node::FocusNode> node;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Steady::time_point> inserted;
  std::atomic<std::size_t> count{0};
};

// Nodes a and b linked over real QUIC, b's events taken by a coroutine on b's loop. Each Node
// runs on a loop of its own, one thread on one io_context, as a Node's runtime runs it.
struct QuicPair {
  QuicPair() {
    base::log::set_filter("off");
    a.endpoint = bind(rt_a, a.identity, local(0));
    b.endpoint = bind(rt_b, b.identity, local(0));
    const mesh::RegisterMap members =
        members_map({Peer{a.id, a.identity, a.endpoint->local_address(), {}},
                     Peer{b.id, b.identity, b.endpoint->local_address(), {}}});
    a.replica = std::make_shared<mesh::Replica>(a.id, std::nullopt, 1, members);
    b.replica = std::make_shared<mesh::Replica>(b.id, std::nullopt, 1, members);
    start(rt_a, a);
    start(rt_b, b);
    eventually([&] { return a.connections->mesh_links().is_connected("b"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asio::co_spawn(
        rt_b.io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto next = b.connections->events.recv();
            auto event = co_await std::move(next);
            if (!event) co_return;
            if (auto* m = std::get_if<mesh::mesh_event::Message>(&*event))
              receiver.insert(m->message);
          }
        },
        [](std::exception_ptr) {});
  }
  ~QuicPair() {
    stop(rt_a, a);
    stop(rt_b, b);
  }

  ThreadPool rt_a{1, 1};
  ThreadPool rt_b{1, 1};
  QuicNode a{"a", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  QuicNode b{"b", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  Receiver receiver;
};

// Node a's Focus state on b-1, sending through the given links.
node::FocusState focus_on_b() {
  node::FocusState focus = node::FocusState::create(desk().screens[0]);
  focus.set_focus(desk().screens[1], 700, 100);
  return focus;
}

void BM_PointerFlushToInsertion_Quic(benchmark::State& state) {
  QuicPair pair;
  const node::Sender sender{"a", node::member_links(pair.a.connections->mesh_links()), {}};
  node::FocusState focus = focus_on_b();
  std::vector<double> micros;
  for (auto _ : state) {
    const std::size_t before = pair.receiver.count.load();
    const OtherThreads from = OtherThreads::now();
    for (int i = 0; i < kFlushes; ++i) {
      focus.position.x = 700 + (i % 100);
      focus.pending_pointer = true;
      const auto t0 = Steady::now();
      focus.flush_pointer(sender);
      pair.receiver.wait_for(before + i + 1);
      micros.push_back(
          std::chrono::duration<double, std::micro>(pair.receiver.at(before + i) - t0).count());
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1));
    }
    const OtherThreads to = OtherThreads::now();
    state.counters["node_switches_per_pointer"] = (to.switches - from.switches) / kFlushes;
    state.counters["node_preempted_per_pointer"] = (to.preempted - from.preempted) / kFlushes;
  }
  report(state, std::move(micros), "");
}

void BM_PointerFlushToInsertion_TlsTcp(benchmark::State& state) {
  Receiver receiver;
  const auto id_a = *transport::endpoint::create_identity();
  const auto id_b = *transport::endpoint::create_identity();
  bench_tls::TlsPeer peer(
      id_b, 4096,
      [&](const std::vector<std::uint8_t>& bytes) -> std::optional<std::vector<std::uint8_t>> {
        if (auto message = PeerMessage::decode(bytes)) receiver.insert(*message);
        return std::nullopt;
      });
  bench_tls::TlsClient client(id_a, peer.port);
  std::vector<double> micros;
  for (auto _ : state) {
    const std::size_t before = receiver.count.load();
    const OtherThreads from = OtherThreads::now();
    for (int i = 0; i < kFlushes; ++i) {
      const PeerMessage pointer = protocol::messages::Pointer{
          "b-1", 700.0 + (i % 100), 100, protocol::messages::pointer_action::Move{}};
      const auto t0 = Steady::now();
      protocol::binary_codec::Writer w;
      pointer.encode(w);
      if (!bench_tls::send_message(client.session, w.bytes().data(), w.size()))
        return state.SkipWithError("send failed");
      receiver.wait_for(before + i + 1);
      micros.push_back(
          std::chrono::duration<double, std::micro>(receiver.at(before + i) - t0).count());
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1));
    }
    const OtherThreads to = OtherThreads::now();
    state.counters["node_switches_per_pointer"] = (to.switches - from.switches) / kFlushes;
    state.counters["node_preempted_per_pointer"] = (to.preempted - from.preempted) / kFlushes;
  }
  report(state, std::move(micros), "");
}

// 1000 Hz of motion samples on a through the pointer-sample step, flushed every 8 ms.
void BM_InputAt1000Hz_Quic(benchmark::State& state) {
  QuicPair pair;
  platform::MockDesktop desktop_a;
  auto focus_node = node::FocusNode::create("a", desktop_a.start()->input, std::nullopt);
  node::InputSource a("a", desk(), desk().screens[0], std::move(*focus_node),
                      node::Sender{"a", node::member_links(pair.a.connections->mesh_links()), {}},
                      pair.a.replica, base::async::Watch<protocol::registers::ClipboardPolicy>({}),
                      base::async::Watch<node::InputSourceStatus>({}));
  parts_of(a).hop() = focus_on_b();

  std::vector<double> end_to_end;
  double cpu_share = 0;
  for (auto _ : state) {
    const std::size_t before = pair.receiver.count.load();
    std::vector<Steady::time_point> oldest;  // the first sample each flush carries
    std::optional<Steady::time_point> first_pending;
    const OtherThreads others0 = OtherThreads::now();
    double on_this_thread = 0;  // Node a's steps run here
    const auto began = Steady::now();
    auto next = began;
    int tick = 0;
    while (Steady::now() - began < kRunFor) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1);
      node::PointerSample s;
      s.kind = node::PointerSample::Kind::RemoteMotion;
      s.at = base::clock::Clock::now();
      s.display = node::DisplaySize{1920, 1080};
      s.delta = domain::Point{(tick / 200) % 2 == 0 ? 0.5 : -0.5, 0};
      if (!first_pending) first_pending = Steady::now();
      const double step0 = thread_cpu_seconds();
      if (!a.apply_pointer_sample(s)) return state.SkipWithError("sample failed");
      if (++tick % 8 == 0 && a.hop().pending_pointer) {
        oldest.push_back(*first_pending);
        first_pending.reset();
        parts_of(a).hop().flush_pointer(parts_of(a).sender());
      }
      on_this_thread += thread_cpu_seconds() - step0;
    }
    pair.receiver.wait_for(before + oldest.size());
    const double wall = std::chrono::duration<double>(Steady::now() - began).count();
    cpu_share = (OtherThreads::now().cpu_s - others0.cpu_s + on_this_thread) / wall / 2.0;
    for (std::size_t i = 0; i < oldest.size(); ++i) {
      end_to_end.push_back(
          std::chrono::duration<double, std::micro>(pair.receiver.at(before + i) - oldest[i])
              .count());
    }
  }
  report(state, std::move(end_to_end), "capture_to_insertion_");
  state.counters["cpu_percent_per_node"] = cpu_share * 100.0;
}

}  // namespace

// Side by side: QUIC, then TLS over TCP.
BENCHMARK(BM_PointerFlushToInsertion_Quic)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointerFlushToInsertion_TlsTcp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputAt1000Hz_Quic)->Iterations(1)->Unit(benchmark::kMillisecond);
