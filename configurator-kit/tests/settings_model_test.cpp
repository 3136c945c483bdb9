// The Settings page's models: the crossing-speed editor against a service that answers as the test
// says, the crash-data switch, the keyboard row with its recorder, and the uninstall row.

#include "quillmere/configurator_kit/settings_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <vector>

#include "quillmere/configurator_kit/chord_keys.hpp"

namespace quillmere::configurator_kit {
namespace {

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

IpcFailure refused() { return IpcFailure{"refused", std::string("no")}; }

MeshSettings settings(double speed) {
  MeshSettings s;
  s.hop_speed = speed;
  s.clipboard = ClipboardPolicy{};
  return s;
}

// A service whose settings the test sets and whose answer to every request is `answer`.
struct SpeedService {
  std::optional<MeshSettings> current;
  std::optional<IpcFailure> answer;
  std::vector<double> sent;
  CrossingSpeedEditor editor{[this] { return current; },
                             [this](double v) -> asio::awaitable<std::optional<IpcFailure>> {
                               sent.push_back(v);
                               co_return answer;
                             }};
};

TEST(CrossingSpeedEditor, DragThenReleaseSendsOnceAndHoldsTheValueUntilTheServiceMoves) {
  SpeedService s;
  s.current = settings(500);
  EXPECT_EQ(s.editor.value(), 500);
  s.editor.drag(1230);
  s.editor.drag(1240);
  EXPECT_EQ(s.editor.value(), 1240);
  EXPECT_TRUE(s.sent.empty());
  EXPECT_TRUE(run(s.editor.release_async()));
  // The pointer release, the key release and the lost capture of one gesture: one request.
  EXPECT_TRUE(run(s.editor.release_async()));
  EXPECT_TRUE(run(s.editor.release_async()));
  EXPECT_EQ(s.sent, std::vector<double>{1240});
  // The service has not caught up: the slider keeps the sent value.
  EXPECT_EQ(s.editor.value(), 1240);
  // Something else changes first (clipboard sharing): the pending value ends there.
  s.current->clipboard->relay = true;
  EXPECT_EQ(s.editor.value(), 500);
  s.current->hop_speed = 1240;
  EXPECT_EQ(s.editor.value(), 1240);
}

TEST(CrossingSpeedEditor, ReleaseCases) {
  struct Case {
    const char* name;
    std::optional<double> service;  // none: settings not reported yet
    double dragged;
    std::optional<IpcFailure> answer;
    std::vector<double> sent;
    bool result;
    double shown;
  };
  const Case cases[] = {
      {"at_service_value", 500, 500, std::nullopt, {}, true, 500},
      {"below_range", 500, -40, std::nullopt, {0}, true, 0},
      {"above_range", 500, 9000, std::nullopt, {3000}, true, 3000},
      {"not_a_step_of_ten", 500, 1234.5, std::nullopt, {1234.5}, true, 1234.5},
      {"refused", 500, 800, refused(), {800}, false, 500},
      {"before_settings",
       std::nullopt,
       800,
       IpcFailure{"not_connected", std::string("The settings have not arrived yet.")},
       {800},
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedService s;
    if (c.service) s.current = settings(*c.service);
    s.answer = c.answer;
    s.editor.drag(c.dragged);
    EXPECT_EQ(run(s.editor.release_async()), c.result);
    EXPECT_EQ(s.sent, c.sent);
    EXPECT_EQ(s.editor.value(), c.shown);
    EXPECT_EQ(s.editor.failure(), c.answer);
  }
}

TEST(CrossingSpeedEditor, ANewRequestClearsTheFailureAndADragWinsOverAPendingValue) {
  SpeedService s;
  s.current = settings(100);
  s.answer = refused();
  s.editor.drag(200);
  EXPECT_FALSE(run(s.editor.release_async()));
  ASSERT_TRUE(s.editor.failure());
  s.answer.reset();
  s.editor.drag(300);
  EXPECT_TRUE(run(s.editor.release_async()));
  EXPECT_FALSE(s.editor.failure());
  EXPECT_EQ(s.editor.value(), 300);
  s.editor.drag(400);
  EXPECT_EQ(s.editor.value(), 400);
  // A second release while the first is in flight sends only after a new drag.
  ASSERT_EQ(s.editor.begin_release(), 400);
  EXPECT_EQ(s.editor.begin_release(), std::nullopt);
  s.editor.drag(410);
  EXPECT_EQ(s.editor.begin_release(), 410);
}

struct CrashService {
  std::optional<NodeConfig> current;
  std::optional<IpcFailure> answer;
  std::vector<bool> sent;
  CrashReportingSwitch sw{[this] { return current; },
                          [this](bool on) -> asio::awaitable<std::optional<IpcFailure>> {
                            sent.push_back(on);
                            co_return answer;
                          }};
};

TEST(CrashReportingSwitch, PendingUntilTheConfigChangesAndChangedStays) {
  CrashService s;
  EXPECT_FALSE(s.sw.is_on());
  s.current = NodeConfig{};
  s.current->crash_reporting = CrashReportingConsent::Off;
  EXPECT_FALSE(s.sw.is_on());
  EXPECT_TRUE(run(s.sw.set_async(true)));
  EXPECT_EQ(s.sent, std::vector<bool>{true});
  EXPECT_TRUE(s.sw.is_on());
  EXPECT_TRUE(s.sw.changed());
  // The service reports a NodeConfig that still says Off: the service's value wins.
  s.current->bind = "0.0.0.0:9240";
  EXPECT_FALSE(s.sw.is_on());
  s.current->crash_reporting = CrashReportingConsent::On;
  EXPECT_TRUE(s.sw.is_on());
  // A failure is kept, shows the service's value and leaves changed() set.
  s.answer = refused();
  EXPECT_FALSE(run(s.sw.set_async(false)));
  EXPECT_EQ(s.sw.failure(), refused());
  EXPECT_TRUE(s.sw.is_on());
  EXPECT_TRUE(s.sw.changed());
  s.answer.reset();
  EXPECT_TRUE(run(s.sw.set_async(false)));
  EXPECT_FALSE(s.sw.failure());
  EXPECT_FALSE(s.sw.is_on());
}

TEST(CrashReportingSwitch, AFailedFirstChangeIsNotChanged) {
  CrashService s;
  s.current = NodeConfig{};
  s.answer = refused();
  EXPECT_FALSE(run(s.sw.set_async(true)));
  EXPECT_FALSE(s.sw.changed());
  EXPECT_FALSE(s.sw.is_on());
}

TEST(ChordModifiers, FromTheKeyState) {
  struct Case {
    std::vector<std::uint32_t> down;
    std::uint32_t bits;
  };
  const Case cases[] = {{{}, 0},   {{17}, 1}, {{16}, 2},     {{18}, 4},
                        {{91}, 8}, {{92}, 8}, {{17, 16}, 3}, {{17, 16, 18, 92}, 15},
                        {{65}, 0}};
  for (const auto& c : cases) {
    auto down = [&c](std::uint32_t vk) {
      return std::find(c.down.begin(), c.down.end(), vk) != c.down.end();
    };
    EXPECT_EQ(chord_modifiers(down), c.bits) << c.down.size();
  }
}

TEST(PhysicalKey, FromTheEvent) {
  EXPECT_EQ(physical_key_from_status(0x025), (PhysicalKey{0x25, false}));
  EXPECT_EQ(physical_key_from_status(0x14D), (PhysicalKey{0x4D, true}));
  struct Case {
    std::uint32_t x11;
    std::optional<PhysicalKey> key;
    std::optional<std::uint16_t> usage;  // with Ctrl held
  };
  const Case cases[] = {
      {9, PhysicalKey{0x01, false}, 0x29},                                      // Escape
      {45, PhysicalKey{0x25, false}, 0x0E},                                     // K
      {95, PhysicalKey{0x57, false}, 0x44},                                     // F11
      {77, PhysicalKey{0x45, true}, 0x53},                                      // Num Lock
      {114, PhysicalKey{0x4D, true}, 0x4F},                                     // Right
      {85, PhysicalKey{0x4D, false}, 0x5E},                                     // Keypad 6
      {104, PhysicalKey{0x1C, true}, 0x58},                                     // Keypad Enter
      {191, PhysicalKey{0x64, false}, 0x68},                                    // F13
      {101, PhysicalKey{0x70, false}, 0x90},                                    // Kana
      {8, std::nullopt, std::nullopt},       {92, std::nullopt, std::nullopt},  // evdev 84: no key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x11);
    const auto key = physical_key_from_x11(c.x11);
    EXPECT_EQ(key, c.key);
    if (!key) continue;
    const auto chord = ChordKeys::from_scan_code(key->scan_code, key->extended, 1);
    EXPECT_EQ(chord ? std::optional<std::uint16_t>(chord->key) : std::nullopt, c.usage);
  }
}

TEST(LayoutToggleRow, Recorder) {
  struct Case {
    const char* name;
    RecordedKey key;
    LayoutToggleRow::KeyStep step;
    std::optional<Chord> chord;
    const char* shown;
  };
  using Step = LayoutToggleRow::KeyStep;
  const Case cases[] = {
      {"letter_without_modifier", {'K', 0x25, false, 0}, Step::Ignored, std::nullopt, ""},
      {"shift_alone", {16, 0x2A, false, 2}, Step::Ignored, std::nullopt, ""},
      {"left_control_alone", {162, 0x1D, false, 1}, Step::Ignored, std::nullopt, ""},
      {"right_windows_alone", {92, 0x5C, true, 8}, Step::Ignored, std::nullopt, ""},
      {"escape", {27, 0x01, false, 0}, Step::Cancelled, std::nullopt, ""},
      {"escape_with_modifiers", {27, 0x01, false, 3}, Step::Cancelled, std::nullopt, ""},
      {"ctrl_shift_k", {'K', 0x25, false, 3}, Step::Recorded, Chord{0x0E, 3}, "Ctrl+Shift+K"},
      {"every_modifier_f5",
       {0x74, 0x3F, false, 15},
       Step::Recorded,
       Chord{0x3E, 15},
       "Ctrl+Alt+Shift+Win+F5"},
      // The scan code decides, whatever character the layout gives the key.
      {"k_key_under_another_layout",
       {'L', 0x25, false, 1},
       Step::Recorded,
       Chord{0x0E, 1},
       "Ctrl+K"},
      {"right_ctrl_right_arrow", {39, 0x4D, true, 1}, Step::Recorded, Chord{0x4F, 1}, "Ctrl+Right"},
      {"keypad_6_not_extended",
       {102, 0x4D, false, 1},
       Step::Recorded,
       Chord{0x5E, 1},
       "Ctrl+Keypad 6"},
      {"key_without_entry", {0x5D, 0x99, false, 4}, Step::Ignored, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutToggleRow row;
    row.start_recording();
    const auto r = row.on_key(c.key);
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(r.chord, c.chord);
    EXPECT_EQ(row.recording(), c.step == Step::Ignored);
    if (c.chord) {
      EXPECT_EQ(ChordKeys::display_name(*c.chord), c.shown);
    }
  }
  // Not recording: nothing reacts.
  LayoutToggleRow idle;
  EXPECT_EQ(idle.on_key({'K', 0x25, false, 3}).step, LayoutToggleRow::KeyStep::Ignored);
  EXPECT_FALSE(idle.lost_focus());
  idle.start_recording();
  EXPECT_TRUE(idle.lost_focus());
  EXPECT_FALSE(idle.recording());
}

TEST(LayoutToggleRow, LookAndChoices) {
  const Loc loc("en");
  LayoutToggleRow row;
  // Nothing reported yet.
  auto look = row.update(loc, std::nullopt, std::nullopt, true);
  EXPECT_EQ(look.hint, "Windows has no input language shortcut.");
  EXPECT_EQ(look.custom_item, "Custom shortcut…");
  EXPECT_EQ(look.selected, 0);
  EXPECT_FALSE(look.enabled);
  EXPECT_TRUE(look.choice_shown);
  EXPECT_FALSE(look.change_shown);
  EXPECT_FALSE(look.recorder_shown);
  // "Use detected" without an override sends nothing; "Custom shortcut…" records.
  EXPECT_EQ(row.on_choice(0), LayoutToggleRow::Choice::Nothing);
  EXPECT_EQ(row.on_choice(1), LayoutToggleRow::Choice::StartRecording);

  NodeConfig config;
  config.layout_toggle = LayoutToggleConfig{Chord{0x0E, 3}, Chord{0x0E, 3}};
  ConfiguratorStatus status;
  status.layout_toggle = LayoutToggleView{std::nullopt, Chord{225, 4}, std::nullopt};
  look = row.update(loc, config, status, true);
  EXPECT_EQ(look.hint, "Detected from Windows: Alt+#225");
  EXPECT_EQ(look.custom_item, "Ctrl+Shift+K");
  EXPECT_EQ(look.selected, 1);
  EXPECT_TRUE(look.enabled);
  EXPECT_TRUE(look.change_shown);
  EXPECT_EQ(row.on_choice(0), LayoutToggleRow::Choice::ClearOverride);
  EXPECT_EQ(row.on_choice(1), LayoutToggleRow::Choice::Nothing);
  EXPECT_FALSE(row.update(loc, config, status, false).enabled);

  row.start_recording();
  look = row.update(loc, config, status, true);
  EXPECT_FALSE(look.choice_shown);
  EXPECT_FALSE(look.change_shown);
  EXPECT_TRUE(look.recorder_shown);

  // The override is cleared by the service: item 1 is "Custom shortcut…" again.
  row.lost_focus();
  config.layout_toggle->override_chord.reset();
  look = row.update(loc, config, status, true);
  EXPECT_EQ(look.custom_item, "Custom shortcut…");
  EXPECT_EQ(look.selected, 0);
  EXPECT_EQ(row.shown_override(), std::nullopt);
}

TEST(UninstallRow, States) {
  UninstallRow row;
  EXPECT_EQ(row.hint(), Msg::SettingsUninstallHint);
  EXPECT_TRUE(row.button_enabled(true));
  EXPECT_FALSE(row.button_enabled(false));
  EXPECT_EQ(row.badge(false), true);
  EXPECT_EQ(row.badge(true), false);
  row.begin();
  EXPECT_EQ(row.hint(), Msg::SettingsUninstalling);
  EXPECT_FALSE(row.button_enabled(true));
  EXPECT_EQ(row.badge(true), std::nullopt);
  // A failure: back to the first state, so the user can try again.
  row.finish(false);
  EXPECT_EQ(row.hint(), Msg::SettingsUninstallHint);
  EXPECT_TRUE(row.button_enabled(true));
  row.begin();
  row.finish(true);
  EXPECT_EQ(row.hint(), Msg::SettingsUninstalled);
  EXPECT_FALSE(row.button_enabled(true));
  EXPECT_FALSE(row.refresh(true));
  EXPECT_TRUE(row.removed());
  // The link drops: the row starts over.
  EXPECT_TRUE(row.refresh(false));
  EXPECT_EQ(row.hint(), Msg::SettingsUninstallHint);
  EXPECT_FALSE(row.refresh(false));
}

}  // namespace
}  // namespace quillmere::configurator_kit
