// Mesh links over real QUIC on 127.0.0.1: how long a new member takes to catch up with a replica
// of 10,000 registers (digest, batches, merge), and how many messages one link carries per second.
#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "../mesh/tests/connections_test_support.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/transport/quic_endpoint.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::mesh;
using namespace quillmere::mesh::testing;

class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  void run(asio::awaitable<void> work) {
    std::promise<void> done;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(30));
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct Node {
  std::string id;
  transport::NodeIdentity identity;
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<Replica> replica;
  std::optional<Connections> connections;
};

std::shared_ptr<transport::Endpoint> bind(Runtime& rt, const transport::NodeIdentity& identity) {
  return endpoint::bind(rt.io.get_executor(), identity, local(0))->endpoint;
}

void start(Runtime& rt, Node& n) {
  n.connections.emplace(ConnectionManager::start(ManagerStart{
      rt.io.get_executor(), n.endpoint, fingerprint_of(n.identity), n.endpoint->local_address(),
      n.replica, [] { return std::vector<SocketAddr>{}; }}));
}

void stop(Runtime& rt, Node& n) {
  rt.run(n.connections->shutdown());
  n.connections.reset();
  n.endpoint.reset();
}

template <class F>
bool wait_for(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void silence_logs() { log::set_filter("off"); }

// The new member has the smaller NodeId, so it dials at once on its first tick.
void BM_CatchUpWith10000Registers(benchmark::State& state) {
  silence_logs();
  Runtime rt;
  Node old_member{"m-old", *endpoint::create_identity(), {}, {}, {}};
  Node newcomer{"m-new", *endpoint::create_identity(), {}, {}, {}};
  old_member.endpoint = bind(rt, old_member.identity);
  newcomer.endpoint = bind(rt, newcomer.identity);
  const RegisterMap members = members_map(
      {Peer{old_member.id, old_member.identity, old_member.endpoint->local_address(), {}},
       Peer{newcomer.id, newcomer.identity, newcomer.endpoint->local_address(), {}}});
  old_member.replica = std::make_shared<Replica>(old_member.id, std::nullopt, 1, members);
  for (int i = 0; i < 10'000; ++i)
    write_screen(*old_member.replica, "s-" + std::to_string(i), "m-old", i * 700.0);
  start(rt, old_member);
  const SocketAddr newcomer_address = newcomer.endpoint->local_address();

  for (auto _ : state) {
    newcomer.replica = std::make_shared<Replica>(newcomer.id, std::nullopt, 1, members);
    if (!newcomer.endpoint)
      newcomer.endpoint =
          endpoint::bind(rt.io.get_executor(), newcomer.identity, newcomer_address)->endpoint;
    const auto began = std::chrono::steady_clock::now();
    start(rt, newcomer);
    const bool caught_up =
        wait_for([&] { return newcomer.replica->view()->topology.screens.size() == 10'000; });
    const auto took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (!caught_up) state.SkipWithError("the new member did not catch up");
    stop(rt, newcomer);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop(rt, old_member);
}
BENCHMARK(BM_CatchUpWith10000Registers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_MessagesThroughOneLink(benchmark::State& state) {
  silence_logs();
  Runtime rt;
  Node a{"a", *endpoint::create_identity(), {}, {}, {}};
  Node b{"b", *endpoint::create_identity(), {}, {}, {}};
  a.endpoint = bind(rt, a.identity);
  b.endpoint = bind(rt, b.identity);
  const RegisterMap members =
      members_map({Peer{a.id, a.identity, a.endpoint->local_address(), {}},
                   Peer{b.id, b.identity, b.endpoint->local_address(), {}}});
  a.replica = std::make_shared<Replica>(a.id, std::nullopt, 1, members);
  b.replica = std::make_shared<Replica>(b.id, std::nullopt, 1, members);
  start(rt, a);
  start(rt, b);
  wait_for([&] { return a.connections->links->is_connected("b").value_or(false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  while (b.connections->events.try_recv()) {
  }

  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const MeshLinks links = a.connections->mesh_links();
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      messages::FocusRecord focus{i, "a", "b", "b-1", 1.0, 2.0};
      links.send_to("b", PeerMessage(messages::Focus{focus}));
    }
    std::size_t received = 0;
    if (!wait_for([&] {
          while (auto e = b.connections->events.try_recv())
            received += std::holds_alternative<mesh_event::Message>(*e);
          return received >= count;
        })) {
      state.SkipWithError("messages went missing");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  stop(rt, a);
  stop(rt, b);
}
BENCHMARK(BM_MessagesThroughOneLink)
    ->Arg(10'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
