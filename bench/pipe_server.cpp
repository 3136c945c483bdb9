// The Configurator pipe server under load.
//
// PingRoundTrip: one client's Ping and its Pong over the server's Unix socket while 50 other
// connections are subscribed and receive a Status event every 5 ms; p50 and p99 of the round
// trip in microseconds. Its reference, RawEchoRoundTrip, is the same frame sent and echoed back
// over a Unix socket pair by a thread that only echoes: the floor any server on this socket has.
//
// SubscriptionTick: the 250 ms check of 50 subscribers of an idle Node (each gathers a snapshot
// and compares its ten parts, nothing is pushed), next to nlohmann-json writing those 50
// snapshots (what a server that pushed the whole picture at every tick would at least spend).
// CPU per tick divided by 250 ms is the share of one core that subscriptions cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/random.hpp"
#include "quillmere/ipc/server.hpp"
#include "quillmere/ipc/subscription.hpp"
#include "socket_frames.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::bench;
using namespace std::chrono_literals;

ipc::server::Snapshot realistic_snapshot() {
  ipc::ConfiguratorStatus status;
  status.node_id = "node-00-4be1c0d2e5";
  status.mesh_phase = ipc::mesh_phase::Connected{{"node-01", "node-02", "node-03"}};
  std::vector<ipc::MemberStatus> members;
  for (int i = 0; i < 4; ++i) {
    ipc::MemberStatus m;
    m.node_id = fmt::format("node-{:02}-4be1c0d2e5", i);
    m.display_name = fmt::format("Desk {}", i);
    m.fingerprint = std::string(64, 'f');
    m.online = true;
    members.push_back(m);
  }
  ipc::ConfiguratorTopology topology;
  topology.revision = 42;
  for (int i = 0; i < 8; ++i) {
    ipc::ConfiguratorScreen s;
    s.screen.id = fmt::format("screen-{:04}-9f3c2a71", i);
    s.screen.node_id = fmt::format("node-{:02}-4be1c0d2e5", i / 2);
    s.screen.x = i * 610.5;
    s.screen.width = 597.7;
    s.screen.height = 336.2;
    s.screen.pixel_width = 2560;
    s.screen.pixel_height = 1440;
    s.screen.scale_factor = 1.25;
    s.active = true;
    topology.screens.push_back(s);
  }
  ipc::server::Snapshot snapshot;
  snapshot.events = {ipc::payload::Status{status},     ipc::payload::Members{members},
                     ipc::payload::JoinRequests{},     ipc::payload::DiscoveredNodes{},
                     ipc::payload::Topology{topology}, ipc::payload::MeshSettings{},
                     ipc::payload::NodeConfig{},       ipc::payload::NetworkAccess{},
                     ipc::payload::PortalCatalogue{},  ipc::payload::AvailableUpdate{}};
  return snapshot;
}

// A service whose status changes whenever `bump` is called.
class BenchService : public ipc::server::PipeService {
 public:
  asio::awaitable<ipc::NodeResponse> handle_request(ipc::IpcRequest request) override {
    if (std::holds_alternative<ipc::request::Ping>(request)) co_return ipc::payload::Pong{};
    co_return ipc::payload::Ok{};
  }
  asio::awaitable<ipc::server::Snapshot> collect_snapshot() override {
    ipc::server::Snapshot out = snapshot_;
    auto& status = std::get<ipc::payload::Status>(out.events[0]);
    status.status.message = fmt::format("tick {}", ticks_.load());
    co_return out;
  }
  ipc::server::ChangeWatch watch_changes() override {
    return ipc::server::ChangeWatch(changes_.subscribe());
  }
  asio::awaitable<void> forward_crossing_preview(std::uint64_t,
                                                 std::optional<ipc::CrossingPreview>) override {
    co_return;
  }
  void bump() {
    ++ticks_;
    changes_.modify([](int& n) { ++n; });
  }

 private:
  ipc::server::Snapshot snapshot_ = realistic_snapshot();
  std::atomic<int> ticks_{0};
  base::async::Watch<int> changes_{0};
};

const std::string ping_frame = frame_of(R"({"id":1,"request":{"type":"Ping"}})");
const std::string subscribe_frame = frame_of(R"({"id":1,"request":{"type":"Subscribe"}})");

void PingRoundTrip(benchmark::State& state) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("quillmere-bench-" + base::random::hex_token128());
  std::filesystem::create_directories(folder);
  const auto path = folder / "quillmere.sock";
  auto service = std::make_shared<BenchService>();
  asio::io_context io;
  auto server = base::async::spawn(io, "bench", [&]() -> asio::awaitable<void> {
    auto running = ipc::server::run_console_pipe(path.string(), service);
    co_await std::move(running);
  });
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  while (!std::filesystem::exists(path)) std::this_thread::sleep_for(1ms);

  // 50 subscribers, each drained by a reader thread of its own.
  std::atomic<bool> stop{false};
  std::vector<int> subscribers;
  std::vector<std::thread> readers;
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_to(path);
    write_all(fd, subscribe_frame);
    subscribers.push_back(fd);
    readers.emplace_back([fd] {
      std::string body;
      while (read_frame(fd, body)) {
      }
    });
  }
  std::thread changer([&] {
    while (!stop) {
      service->bump();
      std::this_thread::sleep_for(5ms);
    }
  });

  const int client = connect_to(path);
  std::string body;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    write_all(client, ping_frame);
    read_frame(client, body);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report_percentiles(state, micros);

  stop = true;
  changer.join();
  ::close(client);
  for (int fd : subscribers) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int fd : subscribers) ::close(fd);
  server.abort();
  work.reset();
  for (auto& t : runners) t.join();
  std::filesystem::remove_all(folder);
}
BENCHMARK(PingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void RawEchoRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([fd = fds[1]] {
    std::string body;
    while (read_frame(fd, body)) {
      if (!write_all(fd, frame_of(R"({"id":1,"response":{"type":"Pong"}})"))) break;
    }
  });
  std::string body;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    write_all(fds[0], ping_frame);
    read_frame(fds[0], body);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report_percentiles(state, micros);
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(RawEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 50 subscription tasks on one io_context in virtual time; each iteration is one 250 ms tick.
void SubscriptionTick(benchmark::State& state) {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  auto service = std::make_shared<BenchService>();
  std::vector<base::async::Task> tasks;
  std::vector<base::async::Receiver<ipc::NodeFrame>> inboxes;
  for (int i = 0; i < 50; ++i) {
    auto [sender, receiver] = base::async::bounded_channel<ipc::NodeFrame>(64);
    auto cell = std::make_shared<ipc::elevation::GrantCell>(i);
    tasks.push_back(
        base::async::spawn(io, "bench", ipc::subscription::run(service, cell, std::move(sender))));
    inboxes.push_back(std::move(receiver));
  }
  base::clock::run_ready(io);
  for (auto& inbox : inboxes) {
    while (inbox.try_recv()) {
    }
  }
  for (auto _ : state) base::clock::advance(io, ipc::subscription::check_period);
  std::size_t pushed = 0;
  for (auto& inbox : inboxes) {
    while (inbox.try_recv()) ++pushed;
  }
  state.counters["pushed"] = static_cast<double>(pushed);
  for (auto& t : tasks) t.abort();
  base::clock::run_ready(io);
}
BENCHMARK(SubscriptionTick)->Unit(benchmark::kMicrosecond);

void SnapshotsWrittenByNlohmann(benchmark::State& state) {
  // The snapshot as nlohmann's tree, parsed once from our own written form.
  const auto snapshot = realistic_snapshot();
  std::vector<nlohmann::json> trees;
  for (const auto& event : snapshot.events) {
    base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
    ipc::payload::write_json(w, event);
    trees.push_back(nlohmann::json::parse(w.take()));
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (int i = 0; i < 50; ++i) {
      for (const auto& tree : trees) bytes += tree.dump().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(SnapshotsWrittenByNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace
