// The Portal page with 60 Portals on Qt's offscreen platform: one search keystroke in the grid
// (the picker's sections for the new text and the cards whose set changed built again; goal within
// one 16 ms frame, next to a keystroke that leaves the same Portals shown as the reference), and
// the time to fill 60 card thumbnails with the built-in "spiral" at one pair per frame tick on the
// preview device (reference: 60 ticks of 16 ms, the pace the tick alone sets).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "portal_grid.hpp"
#include "preview_gpu.hpp"
#include "preview_scene_view.hpp"
#include "qt_main.hpp"
#include "quillmere/configurator_kit/preview_programs.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "quillmere/configurator_kit_testing/recording_portal_store.hpp"
#include "quillmere/package/package.hpp"
#include "spiral_subject.hpp"

namespace {

namespace kit = quillmere::configurator_kit;
using quillmere::configurator::PortalGrid;
using quillmere::configurator::PreviewGpu;
using quillmere::configurator::PreviewThumbnails;

constexpr int portal_count = 60;

// Sixty names of two syllables each, so that each typed letter narrows the match.
std::string name_of(int i) {
  static const char* first[] = {"Au", "Bo", "Ce", "Da", "Ei", "Fu", "Ga", "Ho", "Ir", "Jo"};
  static const char* second[] = {"rora", "real", "lest", "wn", "ght", "jin"};
  return std::string(first[i % 10]) + second[(i / 10) % 6] + " " + std::to_string(i);
}

kit::PortalCatalogueState catalogue() {
  std::vector<kit::PortalOption> portals;
  std::vector<kit::Text> favourites;
  for (int i = 0; i < portal_count; ++i) {
    kit::PortalOption o;
    o.key = "portal-" + std::to_string(i);
    o.name = name_of(i);
    o.version = "1";
    o.interface_version = 2;
    o.usable = true;
    o.in_use = true;
    o.declaration = kit::PortalDeclaration{};
    if (i % 7 == 0) favourites.push_back(o.key);
    portals.push_back(std::move(o));
  }
  return kit::PortalCatalogueState{
      kit::SharedList<kit::PortalOption>(std::move(portals)),
      kit::PortalChoice{kit::PortalChoiceMode::RandomFavourite, "portal-0",
                        kit::SharedList<kit::Text>(std::move(favourites))},
      kit::SharedMap<kit::PortalSettings>(
          std::vector<kit::SharedMap<kit::PortalSettings>::Entry>{})};
}

struct Page {
  asio::io_context io;
  kit::testing::RecordingPortalStore store;
  std::unique_ptr<kit::PortalPickerModel> model;
  kit::PreviewPrograms programs{[](std::string) -> asio::awaitable<kit::PortalProgramAnswer> {
    co_return kit::PortalProgramAnswer{};
  }};
  std::unique_ptr<PortalGrid> grid;

  Page() {
    store.catalogue_value = catalogue();
    model = std::make_unique<kit::PortalPickerModel>(store, io.get_executor());
    // The programs are never fetched here: the cards keep their stills.
    grid = std::make_unique<PortalGrid>(*model, store, programs, [](asio::awaitable<void>) {});
    grid->resize(900, 600);
    grid->show();
  }
};

// Typed one letter at a time and then erased: "Au", "Aur", ... each changes the cards shown.
void BM_GridSearchKeystroke(benchmark::State& state) {
  Page page;
  const auto& picker = page.model->picker();
  const std::vector<QString> typed = {"", "a", "au", "aur", "auro", "aur", "au", "a"};
  std::size_t i = 0;
  for (auto _ : state) {
    page.grid->update_from(picker, typed[i++ % typed.size()]);
    QCoreApplication::processEvents();
  }
  state.counters["portals"] = portal_count;
  state.counters["goal_ms"] = 16;
}
BENCHMARK(BM_GridSearchKeystroke)->Unit(benchmark::kMillisecond);

// The reference: a keystroke after which the same Portals are shown ("a" and "A").
void BM_GridSearchKeystrokeSameMatch(benchmark::State& state) {
  Page page;
  const auto& picker = page.model->picker();
  const std::vector<QString> typed = {"a", "A"};
  std::size_t i = 0;
  for (auto _ : state) {
    page.grid->update_from(picker, typed[i++ % typed.size()]);
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_GridSearchKeystrokeSameMatch)->Unit(benchmark::kMillisecond);

std::shared_ptr<const kit::PreviewSubject> spiral(double seed) {
  return quillmere::bench::builtin_spiral(seed);
}

// 60 cards ask for their stills at once; the thumbnails draw one pair per tick until all are in.
void BM_FillSixtyThumbnails(benchmark::State& state) {
  if (!PreviewGpu::shared()) {
    state.SkipWithError("no preview device");
    return;
  }
  PreviewThumbnails& thumbs = PreviewThumbnails::shared();
  std::vector<std::shared_ptr<const kit::PreviewSubject>> subjects;
  for (int i = 0; i < portal_count; ++i) subjects.push_back(spiral(i / double(portal_count)));
  for (auto _ : state) {
    thumbs.clear();
    QElapsedTimer clock;
    clock.start();
    for (const auto& s : subjects) (void)thumbs.picture(s, 1, nullptr);
    while (thumbs.pending() > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
  }
  if (thumbs.drawn() != portal_count) state.SkipWithError("not every picture was drawn");
  state.counters["reference_ms"] = portal_count * 16;
}
BENCHMARK(BM_FillSixtyThumbnails)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return quillmere::bench::run_qt_benchmarks(argc, argv); }
