// Tests of the Portal page's model against a recording store.

#include "quillmere/configurator_kit/portal_picker_model.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit_testing/recording_portal_store.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::EditPalettes;
using testing::PortalRequest;
using testing::RecordingPortalStore;
using testing::ResetPortalStyle;
using testing::SetPortalChoice;
using testing::SetPortalStyle;

// "aurora": slots glow and base, palettes Boreal (glow 1, base 2) and Dusk (glow 3, base from
// Boreal), one slider speed in [0, 10] at 4.
PortalOption aurora() {
  PortalDeclaration d;
  d.style = SharedList<PortalSlider>({PortalSlider{"speed", "Speed", "%", 0, 10, 4}});
  d.slots = SharedList<PortalSlot>({PortalSlot{"glow", "Glow"}, PortalSlot{"base", "Base"}});
  d.palettes = SharedList<DeclaredPalette>(
      {DeclaredPalette{"Boreal", ColourMap({{"glow", {1, 1, 1}}, {"base", {2, 2, 2}}})},
       DeclaredPalette{"Dusk", ColourMap({{"glow", {3, 3, 3}}})}});
  PortalOption o;
  o.key = "aurora";
  o.name = "Aurora";
  o.version = "1";
  o.usable = true;
  o.in_use = true;
  o.declaration = d;
  return o;
}

PortalCatalogueState catalogue(std::vector<SharedMap<PortalSettings>::Entry> settings = {},
                               bool with_aurora = true,
                               PortalChoiceMode mode = PortalChoiceMode::Same) {
  std::vector<PortalOption> portals;
  if (with_aurora) portals.push_back(aurora());
  return PortalCatalogueState{SharedList<PortalOption>(std::move(portals)),
                              PortalChoice{mode, "aurora", SharedList<Text>({})},
                              SharedMap<PortalSettings>(std::move(settings))};
}

IpcFailure failure(const char* code) { return {code, "it failed"}; }

// Colour maps compare by identity: the requests are compared by their parts.
std::string text_of(const PortalRequest& r) {
  if (const auto* e = std::get_if<EditPalettes>(&r)) {
    const auto* c = std::get_if<PaletteEdit::SetColors>(&e->edit.kind);
    if (!c) return "edit";
    std::string out = e->portal + " " + c->palette + ":";
    for (const auto& [k, v] : c->colors.entries()) {
      out += " " + k + "=";
      for (auto b : v) out += std::to_string(b) + ",";
    }
    return out;
  }
  if (const auto* s = std::get_if<SetPortalStyle>(&r)) {
    std::string out = "style " + s->portal;
    for (const auto& [k, v] : s->values) out += " " + k + "=" + std::to_string(v);
    return out;
  }
  if (const auto* c = std::get_if<SetPortalChoice>(&r))
    return "choice " + std::to_string(int(c->mode)) + " " + c->portal;
  if (const auto* x = std::get_if<ResetPortalStyle>(&r)) return "reset " + x->portal;
  if (std::holds_alternative<testing::ReloadPortals>(r)) return "reload";
  return "favourite";
}

struct Fixture {
  base::clock::VirtualTime time;
  asio::io_context io;
  RecordingPortalStore store;
  PortalPickerModel model{store, io.get_executor()};
  int changes = 0;
  std::vector<std::string> drafts;

  Fixture() {
    store.catalogue_value = catalogue();
    model.on_changed([this] { ++changes; });
    model.on_drafts_changed([this](const std::string& key) { drafts.push_back(key); });
  }
  PickerPortal portal() { return model.picker().portals().at(0); }
  void run(asio::awaitable<void> op) {
    base::async::spawn(io, "test", std::move(op));
    base::clock::run_ready(io);
  }
  void run(asio::awaitable<bool> op) {
    run([](asio::awaitable<bool> o) -> asio::awaitable<void> {
      co_await std::move(o);
    }(std::move(op)));
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : store.sent) out.push_back(text_of(r));
    return out;
  }
  std::vector<Colour> colours(const char* palette) {
    for (const auto& p : model.palettes(portal()))
      if (p.name == palette) return p.colors;
    return {};
  }
  double speed() { return model.style(portal()).at(0).value; }
};

TEST(PortalPickerModel, ColourPicksWaitForAPausePerPalette) {
  Fixture f;
  const PickerPortal p = f.portal();
  // The colour shown already, an unknown palette or slot: nothing.
  f.model.pick(p, "Boreal", "glow", {1, 1, 1});
  f.model.pick(p, "Nope", "glow", {9, 9, 9});
  f.model.pick(p, "Boreal", "rim", {9, 9, 9});
  EXPECT_TRUE(f.drafts.empty());

  f.model.pick(p, "Boreal", "glow", {10, 0, 0});
  EXPECT_EQ(f.colours("Boreal"), (std::vector<Colour>{{10, 0, 0}, {2, 2, 2}}));  // shown at once
  base::clock::advance(f.io, 100ms);
  f.model.pick(p, "Boreal", "glow", {20, 0, 0});
  base::clock::advance(f.io, 50ms);
  f.model.pick(p, "Dusk", "base", {30, 0, 0});  // another palette's own wait
  base::clock::advance(f.io, 50ms);
  f.model.pick(p, "Boreal", "base", {40, 0, 0});
  EXPECT_EQ(f.drafts.size(), 4u);
  base::clock::advance(f.io, 249ms);
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"aurora Dusk: glow=3,3,3, base=30,0,0,"}));
  base::clock::advance(f.io, 1ms);
  // One SetColors for the burst, with the last colours of every slot, in slot order.
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"aurora Dusk: glow=3,3,3, base=30,0,0,",
                                                "aurora Boreal: glow=20,0,0, base=40,0,0,"}));
  base::clock::advance(f.io, 1s);
  EXPECT_EQ(f.store.sent.size(), 2u);
  EXPECT_EQ(f.changes, 0);
  // The drafts stay after the sends until a catalogue shows the colours.
  EXPECT_EQ(f.colours("Boreal"), (std::vector<Colour>{{20, 0, 0}, {40, 0, 0}}));
}

TEST(PortalPickerModel, AFailedColourSendShowsTheStoredColoursAgain) {
  Fixture f;
  const PickerPortal p = f.portal();
  f.store.answers.push_back({failure("other"), 0ns});
  f.model.pick(p, "Boreal", "glow", {10, 0, 0});
  base::clock::advance(f.io, 1ms);
  f.model.pick(p, "Dusk", "glow", {11, 0, 0});
  base::clock::advance(f.io, 249ms);
  EXPECT_EQ(f.store.sent.size(), 1u);
  EXPECT_EQ(f.model.failure(), failure("other"));
  EXPECT_EQ(f.colours("Boreal"), (std::vector<Colour>{{1, 1, 1}, {2, 2, 2}}));
  base::clock::advance(f.io, 1ms);
  EXPECT_EQ(f.store.sent.size(), 2u);
  EXPECT_FALSE(f.model.failure());
  EXPECT_EQ(f.changes, 2);  // the failure, then the success that cleared it
  EXPECT_EQ(f.colours("Boreal"), (std::vector<Colour>{{1, 1, 1}, {2, 2, 2}}));
  EXPECT_EQ(f.colours("Dusk"), (std::vector<Colour>{{11, 0, 0}, {2, 2, 2}}));
  EXPECT_EQ(f.drafts, (std::vector<std::string>{"aurora", "aurora", "aurora"}));
}

TEST(PortalPickerModel, SettleDropsWhatTheCatalogueShows) {
  Fixture f;
  const PickerPortal p = f.portal();
  f.model.pick(p, "Boreal", "glow", {10, 0, 0});
  f.model.pick(p, "Dusk", "glow", {11, 0, 0});
  f.model.drag("aurora", "speed", 7);
  f.run(f.model.commit_style_async("aurora", "speed"));
  base::clock::advance(f.io, 250ms);
  EXPECT_EQ(f.sent().front(), "style aurora speed=7.000000");

  // The catalogue has Boreal's colours and another speed: Boreal's draft goes, the rest stay.
  PortalSettings stored;
  stored.palette_edits = SharedMap<ColourMap>({{"Boreal", ColourMap({{"glow", {10, 0, 0}}})}});
  stored.style = SharedMap<double>({{"speed", 6}});
  f.store.catalogue_value = catalogue({{"aurora", stored}});
  f.model.settle();
  EXPECT_EQ(f.speed(), 7);
  EXPECT_EQ(f.colours("Dusk"), (std::vector<Colour>{{11, 0, 0}, {2, 2, 2}}));
  f.model.pick(p, "Boreal", "glow", {12, 0, 0});  // Boreal's draft again, to see it go below

  // The speed arrives, and the Portal leaves the picker: its colour drafts go, its style draft
  // goes only because the catalogue still stores the same value.
  stored.style = SharedMap<double>({{"speed", 7}});
  f.store.catalogue_value = catalogue({{"aurora", stored}}, false);
  f.model.settle();
  f.store.catalogue_value = catalogue({{"aurora", stored}});
  EXPECT_EQ(f.colours("Boreal"), (std::vector<Colour>{{10, 0, 0}, {2, 2, 2}}));
  EXPECT_EQ(f.colours("Dusk"), (std::vector<Colour>{{3, 3, 3}, {2, 2, 2}}));
  stored.style = SharedMap<double>({{"speed", 2}});
  f.store.catalogue_value = catalogue({{"aurora", stored}});
  EXPECT_EQ(f.speed(), 2);

  // A style draft of a Portal the picker lost stays while its stored value differs.
  f.model.drag("aurora", "speed", 9);
  f.store.catalogue_value = catalogue({{"aurora", stored}}, false);
  f.model.settle();
  f.store.catalogue_value = catalogue({{"aurora", stored}});
  EXPECT_EQ(f.speed(), 9);
}

TEST(PortalPickerModel, SliderDraftsCommitsAndReset) {
  Fixture f;
  // Nothing to commit: nothing sent.
  f.run(f.model.commit_style_async("aurora", "speed"));
  EXPECT_TRUE(f.store.sent.empty());

  f.model.drag("aurora", "speed", 12);  // not held to its bounds
  f.model.drag("aurora", "speed", 12);
  EXPECT_EQ(f.drafts.size(), 1u);
  EXPECT_EQ(f.speed(), 12);
  EXPECT_TRUE(f.store.sent.empty());  // drags send nothing

  f.store.answers.push_back({failure("other"), 10ms});
  f.run(f.model.commit_style_async("aurora", "speed"));
  EXPECT_EQ(f.speed(), 12);
  base::clock::advance(f.io, 10ms);
  EXPECT_EQ(f.speed(), 4);  // the failure dropped the draft: the default shows again
  EXPECT_EQ(f.model.failure(), failure("other"));
  EXPECT_EQ(f.drafts.size(), 2u);

  f.model.drag("aurora", "speed", 3);
  f.run(f.model.reset_style_async("aurora"));
  EXPECT_EQ(f.speed(), 4);
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"style aurora speed=12.000000", "reset aurora"}));
  EXPECT_EQ(f.drafts.size(), 4u);
  EXPECT_FALSE(f.model.failure());
}

TEST(PortalPickerModel, ChoiceAndModeSendOnlyChanges) {
  Fixture f;
  f.run(f.model.choose_async("aurora"));  // chosen already
  f.run(f.model.set_mode_async(PortalChoiceMode::Same));
  f.run(f.model.choose_async("spiral"));
  f.run(f.model.set_mode_async(PortalChoiceMode::RandomAll));
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"choice 0 spiral", "choice 2 aurora"}));

  // Waiting or empty: no mode is sent.
  f.store.catalogue_value.reset();
  f.run(f.model.set_mode_async(PortalChoiceMode::RandomAll));
  EXPECT_FALSE(f.model.can_edit());
  f.store.catalogue_value = catalogue({}, false);
  f.run(f.model.set_mode_async(PortalChoiceMode::RandomAll));
  EXPECT_EQ(f.store.sent.size(), 2u);
  EXPECT_TRUE(f.model.can_edit());
  f.store.connected_value = false;
  EXPECT_FALSE(f.model.can_edit());
}

TEST(PortalPickerModel, FailuresRaiseChangedOnlyWhenTheyChange) {
  Fixture f;
  for (int i = 0; i < 2; ++i) f.store.answers.push_back({IpcFailure{"busy", "again"}, 0ns});
  f.run(f.model.run_async(f.store.set_favourite_async("aurora", true)));
  f.run(f.model.run_async(f.store.set_favourite_async("aurora", true)));
  EXPECT_EQ(f.changes, 1);
  f.store.answers.push_back({IpcFailure{"busy", "other detail"}, 0ns});
  f.run(f.model.run_async(f.store.set_favourite_async("aurora", true)));
  EXPECT_EQ(f.changes, 2);
  f.run(f.model.run_async(f.store.set_favourite_async("aurora", false)));
  EXPECT_EQ(f.changes, 3);
  EXPECT_FALSE(f.model.failure());
}

TEST(PortalPickerModel, ReloadRunsOnceAtATime) {
  Fixture f;
  f.store.answers.push_back({failure("other"), 0ns});
  f.run(f.model.run_async(f.store.set_favourite_async("aurora", true)));
  ASSERT_TRUE(f.model.failure());
  f.store.answers.push_back({std::nullopt, 50ms});
  f.run(f.model.reload_async());
  EXPECT_TRUE(f.model.reloading());
  EXPECT_FALSE(f.model.failure());  // cleared at the start
  f.run(f.model.reload_async());    // one runs: nothing
  base::clock::advance(f.io, 50ms);
  EXPECT_FALSE(f.model.reloading());
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"favourite", "reload"}));
  EXPECT_EQ(f.changes, 3);  // the failure, the start, the end

  f.store.answers.push_back({failure("other"), 0ns});
  f.run(f.model.reload_async());
  EXPECT_EQ(f.model.failure(), failure("other"));
  EXPECT_FALSE(f.model.reloading());
}

TEST(PortalPickerModel, LookWithAndWithoutDrafts) {
  Fixture f;
  PortalSettings random;
  random.random_palettes = true;
  random.style = SharedMap<double>({{"speed", 5}});
  f.store.catalogue_value = catalogue({{"aurora", random}});
  const PickerPortal p = f.portal();
  const PortalLook stored = f.model.look(p, true);
  f.model.drag("aurora", "speed", 8);
  f.model.pick(p, "Boreal", "glow", {10, 0, 0});
  using Palette = std::vector<std::pair<std::string, Colour>>;
  // The catalogue alone: the first enabled palette only, whatever the drafts.
  EXPECT_EQ(f.model.look(p, true), stored);
  EXPECT_EQ(stored.style, (std::vector<std::pair<std::string, double>>{{"speed", 5}}));
  EXPECT_EQ(stored.palettes, (std::vector<Palette>{{{"glow", {1, 1, 1}}, {"base", {2, 2, 2}}}}));
  // With drafts: every enabled palette.
  const PortalLook drafted = f.model.look(p, false);
  EXPECT_EQ(drafted.style, (std::vector<std::pair<std::string, double>>{{"speed", 8}}));
  EXPECT_EQ(drafted.palettes, (std::vector<Palette>{{{"glow", {10, 0, 0}}, {"base", {2, 2, 2}}},
                                                    {{"glow", {3, 3, 3}}, {"base", {2, 2, 2}}}}));
  // Not random: the selected one.
  f.store.catalogue_value = catalogue();
  EXPECT_EQ(f.model.look(p, false).palettes,
            (std::vector<Palette>{{{"glow", {10, 0, 0}}, {"base", {2, 2, 2}}}}));
}

}  // namespace
}  // namespace quillmere::configurator_kit
