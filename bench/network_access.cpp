// The firewall rule plan against a firewall full of other programs' rules, and the reconcile's
// quick check, which runs after every Configurator request.
//
// References in the same run: copying the 5,000 rules (touching the same texts once), and
// nlohmann-json reading and writing a 1 KiB reply (a small part of one request's own cost).

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "quillmere/base/async/blocking.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/service/firewall.hpp"
#include "quillmere/service/windows_network_access.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::service;

const std::set<std::uint16_t> ports{5353, 9240};
constexpr const char* program = "C:\\Program Files\\Quillmere\\quillmere-core.exe";

std::vector<FirewallRule> firewall_rules() {
  std::vector<FirewallRule> all;
  for (int i = 0; i < 5000; ++i) {
    FirewallRule r;
    r.name =
        "@{Microsoft.Windows.Program_" + std::to_string(i) + "} Éxample rule " + std::to_string(i);
    r.description = "A rule of another program";
    r.grouping = i % 3 == 0 ? "@FirewallAPI.dll,-28502" : "Core Networking";
    r.application_name = "C:\\Windows\\System32\\svchost.exe";
    r.local_ports = "135";
    r.remote_addresses = "*";
    r.protocol = 6;
    r.profiles = 7;
    r.enabled = true;
    all.push_back(std::move(r));
  }
  for (auto& own : network_access::desired_rules(true, true, program, ports)) all.push_back(own);
  return all;
}

// The own public rule was edited, so every foreign name is lower-cased for the conflict check;
// every foreign name holds a letter beyond ASCII (the slow path of the lower-casing).
void BM_PlanChanges5000ForeignRules(benchmark::State& state) {
  auto all = firewall_rules();
  all.back().description = "edited";
  const auto desired = network_access::desired_rules(true, true, program, ports);
  for (auto _ : state) {
    auto plan = firewall::plan_changes(desired, all);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanChanges5000ForeignRules)->Unit(benchmark::kMicrosecond);

void BM_Reference_Copy5000Rules(benchmark::State& state) {
  const auto all = firewall_rules();
  for (auto _ : state) {
    auto copy = all;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Reference_Copy5000Rules)->Unit(benchmark::kMicrosecond);

class Host final : public NetworkAccessHost {
 public:
  Host(asio::any_io_executor blocking, std::shared_ptr<NetworkAccessBackend> backend)
      : blocking_(std::move(blocking)), access_(std::move(backend)) {}
  bool shutting_down() const override { return false; }
  domain::NodeConfig node_config() const override { return {}; }
  asio::awaitable<std::optional<std::uint16_t>> running_node_port() override { co_return 9240; }
  NetworkAccess& network_access() override { return access_; }
  asio::any_io_executor blocking_executor() override { return blocking_; }

 private:
  asio::any_io_executor blocking_;
  NetworkAccess access_;
};

void BM_ReconcileQuickCheck(benchmark::State& state) {
  asio::io_context io;
  asio::thread_pool blocking(2);
  auto system = std::make_shared<platform::firewall::SimulatedFirewallSystem>();
  auto backend = std::make_shared<WindowsNetworkAccess>(
      program, system, [] { return AccessResult<std::vector<network::InterfaceAdapter>>{}; });
  Host host(blocking.get_executor(), backend);
  const auto once = [&] {
    base::async::spawn(io, "bench", network_access::reconcile(host, false));
    io.run();
    io.restart();
  };
  once();  // the first pass applies the rules; every later one only checks them by name
  for (auto _ : state) once();
  blocking.join();
}
BENCHMARK(BM_ReconcileQuickCheck)->Unit(benchmark::kMicrosecond);

// The floor under the quick check: one task that hands a job doing nothing to the pool for
// blocking work and awaits it (the quick check makes one such round trip).
void BM_Reference_BlockingRoundTrip(benchmark::State& state) {
  asio::io_context io;
  asio::thread_pool blocking(2);
  for (auto _ : state) {
    base::async::spawn(io, "bench", [&]() -> asio::awaitable<void> {
      auto job = base::async::run_blocking(blocking.get_executor(), [] { return 1; });
      auto done = co_await std::move(job);
      benchmark::DoNotOptimize(done);
    });
    io.run();
    io.restart();
  }
  blocking.join();
}
BENCHMARK(BM_Reference_BlockingRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_Reference_Json1KiBReply(benchmark::State& state) {
  nlohmann::json reply = {{"type", "Status"}, {"data", nlohmann::json::object()}};
  for (int i = 0; i < 12; ++i) {
    reply["data"]["member_" + std::to_string(i)] = {{"name", "Desk " + std::to_string(i)},
                                                    {"address", "192.168.1." + std::to_string(i)},
                                                    {"online", i % 2 == 0}};
  }
  const std::string text = reply.dump();
  state.counters["bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    auto written = parsed.dump();
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_Reference_Json1KiBReply)->Unit(benchmark::kMicrosecond);

}  // namespace
