// Mesh links over real QUIC on 127.0.0.1: how long a new member takes to catch up with a replica
// of 10,000 registers (digest, batches, merge), and how many messages one link carries per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/quic_nodes.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::mesh;
using namespace quillmere::mesh::testing;

// Polls often: the time a wait takes is what these benchmarks measure.
bool wait_for(const std::function<bool()>& done) {
  return eventually(done, std::chrono::seconds(30), std::chrono::microseconds(200));
}

void silence_logs() { base::log::set_filter("off"); }

// The new member has the smaller NodeId, so it dials at once on its first tick.
void BM_CatchUpWith10000Registers(benchmark::State& state) {
  silence_logs();
  ThreadPool rt;
  QuicNode old_member{"m-old", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  QuicNode newcomer{"m-new", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  old_member.endpoint = bind(rt, old_member.identity, local(0));
  newcomer.endpoint = bind(rt, newcomer.identity, local(0));
  const RegisterMap members = members_map(
      {Peer{old_member.id, old_member.identity, old_member.endpoint->local_address(), {}},
       Peer{newcomer.id, newcomer.identity, newcomer.endpoint->local_address(), {}}});
  old_member.replica = std::make_shared<Replica>(old_member.id, std::nullopt, 1, members);
  for (int i = 0; i < 10'000; ++i)
    write_screen(*old_member.replica, "s-" + std::to_string(i), "m-old", i * 700.0);
  start(rt, old_member);
  const base::SocketAddr newcomer_address = newcomer.endpoint->local_address();

  for (auto _ : state) {
    newcomer.replica = std::make_shared<Replica>(newcomer.id, std::nullopt, 1, members);
    if (!newcomer.endpoint)
      newcomer.endpoint =
          transport::endpoint::bind(rt.io.get_executor(), newcomer.identity, newcomer_address)
              ->endpoint;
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
  ThreadPool rt;
  QuicNode a{"a", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  QuicNode b{"b", *transport::endpoint::create_identity(), {}, {}, {}, {}};
  a.endpoint = bind(rt, a.identity, local(0));
  b.endpoint = bind(rt, b.identity, local(0));
  const RegisterMap members =
      members_map({Peer{a.id, a.identity, a.endpoint->local_address(), {}},
                   Peer{b.id, b.identity, b.endpoint->local_address(), {}}});
  a.replica = std::make_shared<Replica>(a.id, std::nullopt, 1, members);
  b.replica = std::make_shared<Replica>(b.id, std::nullopt, 1, members);
  start(rt, a);
  start(rt, b);
  wait_for([&] { return a.connections->mesh_links().is_connected("b"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  while (b.connections->events.try_recv()) {
  }

  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const MeshLinks links = a.connections->mesh_links();
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      protocol::messages::FocusRecord focus{i, "a", "b", "b-1", 1.0, 2.0};
      links.send_to("b", PeerMessage(protocol::messages::Focus{focus}));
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
