// Register traffic between members: encoding and decoding a full Registers batch of Screen
// registers, and cutting a whole replica into batches (goal: linear, 10,000 registers under 5 ms).
#include "quillmere/protocol/registers.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/protocol/register_batches.hpp"

namespace {

using namespace quillmere;
using protocol::registers::Register;

// A display-backed Screen register as a Node writes it for one of its monitors.
Register screen_register(std::size_t i) {
  const std::string node = "node-" + std::to_string(i % 8);
  domain::Screen s = domain::Screen::new_assumed(node, 40.0 + 700.0 * static_cast<double>(i), 40.0);
  s.id = domain::DisplayMember::identity_text(node, "MON" + std::to_string(i));
  s.reported_size = domain::SizeMm{597.7, 336.2};
  s.size_source = domain::SizeSource::Reported;
  s.pixel_width = 2560;
  s.pixel_height = 1440;
  s.scale_factor = 1.25;
  s.system = domain::SystemDisplay{{2560.0 * static_cast<double>(i % 3), 0.0, 2560.0, 1440.0},
                                   {{"MON" + std::to_string(i), "Display " + std::to_string(i)}},
                                   i % 3 == 0};
  protocol::registers::ScreenEntry e{std::move(s), true, true, static_cast<double>(i)};
  auto id = e.screen.id;
  return {protocol::registers::RegisterKey::screen(std::move(id)),
          protocol::registers::RegisterValue::screen(std::move(e)),
          {1000 + i, node}};
}

protocol::messages::PeerMessage registers_message(std::size_t n) {
  protocol::messages::Registers m;
  for (std::size_t i = 0; i < n; ++i) m.registers.push_back(screen_register(i));
  m.final = true;
  return m;
}

void BM_EncodeRegisters128Screens(benchmark::State& state) {
  const auto message = registers_message(128);
  std::size_t bytes = 0;
  for (auto _ : state) {
    protocol::binary_codec::Writer w(64 * 1024);
    message.encode(w);
    bytes = w.size();
    benchmark::DoNotOptimize(w.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRegisters128Screens);

void BM_DecodeRegisters128Screens(benchmark::State& state) {
  protocol::binary_codec::Writer w;
  registers_message(128).encode(w);
  const auto bytes = w.take();
  for (auto _ : state) {
    auto decoded = protocol::messages::PeerMessage::decode(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRegisters128Screens);

// The registers are copied outside the timed region: batch takes its list over.
void BM_Batch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Register> source;
  for (std::size_t i = 0; i < n; ++i) source.push_back(screen_register(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto input = source;
    state.ResumeTiming();
    auto batches =
        protocol::registers::batch(std::move(input), protocol::registers::links_batch_count);
    benchmark::DoNotOptimize(batches.data());
    state.PauseTiming();
    batches.clear();  // freeing is not part of the cut
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Batch)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
