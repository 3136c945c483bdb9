// The crossing decision and the drive tick against the 16 ms frame they run in. Decide::observe
// runs once per pointer sample (1,000 a second, so 16 per frame); one drive tick builds the
// layers of four attempts and writes their Draw line once per frame. Each reports its share of
// the frame ("frame_share", 1 = the whole frame); a memcpy of the Draw line is the floor of the
// tick's writing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "quillmere/package/declaration.hpp"
#include "quillmere/portals/decide.hpp"
#include "quillmere/portals/screens.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere;
using namespace quillmere::portals;

constexpr double frame_seconds = 0.016;
constexpr double sample_seconds = 0.001;

domain::Screen screen(std::string id, std::string node, double x) {
  domain::Screen s;
  s.id = std::move(id);
  s.node_id = std::move(node);
  s.x = x;
  s.width = 600;
  s.height = 400;
  s.system = domain::SystemDisplay{domain::DesktopRect{x * 2, 0, 1200, 800}, {}, false};
  return s;
}

// Its share of the frame, from the time of one iteration and how often it runs in a frame.
benchmark::Counter frame_share(double runs_per_second) {
  return benchmark::Counter(1.0 / runs_per_second, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// A pointer sweeping toward the right edge of a1 at 1,000 mm/s, one sample a millisecond:
// attempts start, update and cancel as it goes, and it starts afresh at the far side.
void BM_DecideObserve1kHz(benchmark::State& state) {
  domain::Topology topology{1, {screen("a1", "a", 0), screen("b1", "b", 600)}};
  const Chooser chooser = [] {
    PortalPick pick;
    pick.portal = "spiral";
    pick.window = package::builtin_window();
    return pick;
  };
  Decide decide;
  TimePoint now = TimePoint{} + 1000s;
  double x = 300;
  std::size_t events = 0;
  for (auto _ : state) {
    now += 1ms;
    x += 1;
    if (x > 598) {
      events += decide.end_attempt(now).size();
      x = 300;
    }
    Observation in;
    in.dx = 1;
    in.dy = 0.05;
    in.x = x;
    in.y = 200;
    in.scale = {2, 2};
    in.target = &topology.screens[1];
    in.topology = &topology;
    in.current = &topology.screens[0];
    in.sample_time = now;
    in.now = now;
    in.chooser = &chooser;
    const AttemptEvents out = decide.observe(in);
    events += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["frame_share"] = frame_share(1.0 / sample_seconds);
}
BENCHMARK(BM_DecideObserve1kHz);

// Four attempts between two Screens of this Node (two layers each, the most a tick draws), each
// crossed and receding with a log of about 60 messages.
ScreenPortals four_attempts(TimePoint start) {
  static const auto catalogue = std::make_shared<const SharedCatalogue>(
      CatalogueFolders{std::nullopt, "/nonexistent/quillmere-bench"}, package::HostPlatform{});
  ScreenPortals store("a", catalogue);
  const domain::Screen a1 = screen("a1", "a", 0);
  const domain::Screen a2 = screen("a2", "a", 600);
  PortalPick pick;
  pick.portal = "spiral";
  pick.window = package::builtin_window();
  pick.colors = {{255, 128, 0}, {0, 0, 0}};
  pick.corner_tilt = true;
  pick.system_transitions = true;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    const AttemptKey key{"a", id};
    store.upsert_attempt(key, a1, a2, pick, start);
    store.add_message(key, domain::attempt::Approaching{}, start + 1ms);
    TimePoint t = start + 1ms;
    for (int i = 0; i < 30; ++i) {
      t += 2ms;
      store.add_update(key, domain::UpdateSide::Outgoing,
                       domain::Motion{200.0 + i, 0.5, 60.0 - 2 * i, 1000, 0.1, 0.06 - 0.002 * i},
                       t);
    }
    store.add_message(
        key, domain::attempt::Cross{205.0, domain::Motion{210.0, 0, 0, 1000, 0.2, std::nullopt}},
        t += 2ms);
    for (int i = 0; i < 25; ++i) {
      t += 2ms;
      store.add_update(key, domain::UpdateSide::Incoming,
                       domain::Motion{210.0, 1.0 * i, 2.0 * i, 900, 0.2, {}}, t);
    }
  }
  return store;
}

void BM_DriveTick4Attempts(benchmark::State& state) {
  const TimePoint start = TimePoint{} + 1000s;
  ScreenPortals store = four_attempts(start);
  const TimePoint now = start + 150ms;  // the flash is still playing
  std::size_t layers = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<PortalLayer> built = store.build_layers(now);
    layers = built.size();
    const std::string line = protocol::portal_messages::portal_line(
        protocol::portal_messages::PortalMessage::draw(std::move(built)));
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  if (layers != 8) state.SkipWithError("the four attempts did not give eight layers");
  state.counters["layers"] = static_cast<double>(layers);
  state.counters["line_bytes"] = static_cast<double>(bytes);
  state.counters["frame_share"] = frame_share(1.0 / frame_seconds);
}
BENCHMARK(BM_DriveTick4Attempts);

void BM_MemcpyDrawLine(benchmark::State& state) {
  const TimePoint start = TimePoint{} + 1000s;
  ScreenPortals store = four_attempts(start);
  const std::string line = protocol::portal_messages::portal_line(
      protocol::portal_messages::PortalMessage::draw(store.build_layers(start + 150ms)));
  std::string to(line.size(), '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), line.data(), line.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.counters["frame_share"] = frame_share(1.0 / frame_seconds);
}
BENCHMARK(BM_MemcpyDrawLine);

}  // namespace
