// Hot paths of the domain geometry: the Hop target of a crossing point and one pointer step
// (run on every pointer event), the full edge split and the Portal attempt evaluation.

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "quillmere/domain/nearest.hpp"
#include "quillmere/domain/pointer_motion.hpp"
#include "quillmere/domain/portal_timing.hpp"

namespace {

using namespace quillmere;

// n Screens in a square grid with uneven sizes and gaps, spread over four Nodes; the first
// Screen is this Node's, with a display.
domain::Topology grid(int n) {
  domain::Topology t;
  const int side = static_cast<int>(std::ceil(std::sqrt(n)));
  for (int i = 0; i < n; ++i) {
    const int col = i % side;
    const int row = i / side;
    domain::Screen s =
        domain::Screen::new_assumed("node" + std::to_string(i % 4), col * 640.0 + (row % 2) * 37.0,
                                    row * 380.0 + (col % 3) * 21.0);
    s.id = "screen-" + std::to_string(i);
    s.width = 600 - (i % 5) * 20;
    s.height = 340 + (i % 3) * 10;
    if (i == 0) {
      s.node_id = "local";
      s.system = domain::SystemDisplay{{0, 0, 1920, 1080}, {{"m0", "Monitor"}}, true};
    }
    t.screens.push_back(std::move(s));
  }
  return t;
}

std::vector<std::string> accepting() { return {"local", "node0", "node1", "node2", "node3"}; }

void BM_HopTargetForPoint(benchmark::State& state) {
  const domain::Topology t = grid(static_cast<int>(state.range(0)));
  const std::vector<std::string> nodes = accepting();
  const domain::Screen& a = t.screens[0];
  const domain::Point beyond{a.x + a.width + 1, a.y + a.height * 0.4};
  for (auto _ : state) {
    auto target = domain::nearest::hop_target_for_point(t, a.id, beyond, nodes);
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_HopTargetForPoint)->Arg(4)->Arg(16)->Arg(64);

// A step at the right border of the local display moving right: the full exit test and target
// search run, and the target belongs to another Node, so no Hop ends the walk.
void BM_PointerMotionStep(benchmark::State& state) {
  const domain::Topology t = grid(static_cast<int>(state.range(0)));
  domain::MotionState motion;
  domain::pointer_motion::set_layout(motion, domain::PointerMode::planned(domain::HopPlan{
                                                 "local", t, accepting(), 100, 100, true}));
  const std::vector<domain::DesktopRect> displays{{0, 0, 1920, 1080}};
  std::uint64_t now = 1'000'000;
  for (auto _ : state) {
    now += 8'000'000;
    auto step = domain::pointer_motion::step(motion, now, displays, {1919, 400}, {6, 0}, false);
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_PointerMotionStep)->Arg(4)->Arg(16)->Arg(64);

void BM_HopTargets(benchmark::State& state) {
  const domain::Topology t = grid(static_cast<int>(state.range(0)));
  const std::string active = t.screens[t.screens.size() / 2].id;
  for (auto _ : state) {
    auto segments = domain::nearest::hop_targets(t, active, {});
    benchmark::DoNotOptimize(segments);
  }
}
BENCHMARK(BM_HopTargets)->Arg(64);

// A full attempt log: approach with motion updates, the crossing, incoming updates, release.
void BM_EvaluateAttempt(benchmark::State& state) {
  domain::Window w{40, 600, 120, 180, 46, 28, 386, 200, 100, 300, {}};
  std::vector<domain::AttemptMessage> log;
  log.push_back({0.0, domain::attempt::Start{w}});
  log.push_back({0.0, domain::attempt::Approaching{}});
  const int entries = static_cast<int>(state.range(0));
  for (int i = 2; i < entries - 2; ++i) {
    const double t = i * 0.001;
    const bool crossed = i >= entries / 2;
    if (i == entries / 2) {
      log.push_back(
          {t, domain::attempt::Cross{0.5, domain::Motion{100, 0, 0, 800, 0.1, std::nullopt}}});
      continue;
    }
    const domain::Motion m{100, i * 0.1, 40.0 - i * 0.01, 800.0 + i % 7, 0.1, 0.05};
    log.push_back(
        {t, domain::attempt::Update{
                crossed ? domain::UpdateSide::Incoming : domain::UpdateSide::Outgoing, m}});
  }
  log.push_back({entries * 0.001, domain::attempt::Release{}});
  log.push_back({entries * 0.001 + 0.5, domain::attempt::End{}});
  for (auto _ : state) {
    auto e = domain::portal_timing::evaluate_attempt(log, entries * 0.001 + 0.2);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_EvaluateAttempt)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
