// The main window's decisions without widgets: the coalesced refresh, the frame of a refresh, the
// title bar's arithmetic, the shell's rules, the wordmark's model and the entry's order.

#include "quillmere/configurator_kit/main_window_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "quillmere/configurator_kit/entry.hpp"
#include "quillmere/configurator_kit/wordmark.hpp"

namespace quillmere::configurator_kit {
namespace {

// A UI thread's queue, run by hand.
struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  UpdateCoalescer::Post post() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mutex);
      items.push_back(std::move(f));
    };
  }
  void run() {
    while (true) {
      std::function<void()> f;
      {
        std::lock_guard lock(mutex);
        if (items.empty()) return;
        f = std::move(items.front());
        items.pop_front();
      }
      f();
    }
  }
};

TEST(UpdateCoalescer, BurstGivesOneApplyAndAChangeDuringApplyOneMore) {
  Queue q;
  int applies = 0;
  UpdateCoalescer* self = nullptr;
  bool change_inside = false;
  UpdateCoalescer c(q.post(), [&] {
    ++applies;
    if (change_inside) {
      change_inside = false;
      self->queue();
      self->queue();
    }
  });
  self = &c;
  // A thousand changes from four threads before the UI thread turns.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) c.queue();
    });
  for (auto& t : threads) t.join();
  q.run();
  EXPECT_EQ(applies, 1);
  change_inside = true;
  c.queue();
  q.run();
  EXPECT_EQ(applies, 3);  // the change inside Apply brought exactly one more
  EXPECT_FALSE(c.queued());
}

TEST(TitleBar, MinimumWidthAndPaneWidth) {
  EXPECT_EQ(TitleBarRules::pane_width(false, true), 0);
  EXPECT_EQ(TitleBarRules::pane_width(true, true), 220);
  EXPECT_EQ(TitleBarRules::pane_width(true, false), 48);
  EXPECT_EQ(TitleBarRules::minimum_width(48, 1.0), 708);
  EXPECT_EQ(TitleBarRules::minimum_width(220, 1.0), 880);
  EXPECT_EQ(TitleBarRules::minimum_width(0, 1.0), 708);  // hidden shell counts as 48
  EXPECT_EQ(TitleBarRules::minimum_width(220, 1.25), 1100);
  EXPECT_EQ(TitleBarRules::minimum_width(48, 1.5), 1062);
  EXPECT_EQ(TitleBarRules::minimum_width(48, 1.001), 709);  // rounded up
}

TEST(TitleBar, PlaceWordmark) {
  struct Case {
    const char* name;
    TitleBarMeasures m;
    double pane;
    std::optional<WordmarkPlacement> want;
  };
  const std::vector<Case> cases = {
      {"no width yet", {0, 0, 0, 0, 0, 0}, 220, std::nullopt},
      // 1100 wide, pane open: half = 440, left = 220 + 440 - 49 = 611; the right part limits the
      // curtain: 1100 - 136 - 709 = 255.
      {"wide, pane open", {1100, 0, 40, 0, 120, 8}, 220, WordmarkPlacement{611, 255}},
      {"very wide: at most 280", {2400, 0, 40, 0, 120, 8}, 220, WordmarkPlacement{1261, 280}},
      // Curtain limited by the half: 880 wide, half 330 → 273; left 501, left used 48 → 453;
      // right: 880 - 136 - 599 = 145.
      {"minimum with pane", {880, 0, 40, 0, 120, 8}, 220, WordmarkPlacement{501, 145}},
      // A left inset is taken off the width; empty parts use 8 and margin + 8.
      {"inset, empty parts", {800, 100, 0, 0, 0, 30}, 48, WordmarkPlacement{325, 239}},
      // Halves round to even: width 709 with pane 48 → half 330.5, 48 + 330.5 - 49 = 329.5 → 330.
      {"half to even", {709, 0, 0, 0, 0, 0}, 48, WordmarkPlacement{330, 273}},
      // Crowded: the curtain is 0, never negative; the left edge never below 0.
      {"crowded", {100, 0, 90, 10, 90, 10}, 0, WordmarkPlacement{1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_wordmark(c.m, c.pane), c.want) << c.name;
  }
}

TEST(Shell, BadgeNameBannerAndTabs) {
  const Loc en("en-US");
  EXPECT_EQ(ShellRules::badge(0), std::nullopt);
  EXPECT_EQ(ShellRules::badge(-3), std::nullopt);
  EXPECT_EQ(ShellRules::badge(7), 7);
  EXPECT_EQ(ShellRules::badge(99), 99);
  EXPECT_EQ(ShellRules::badge(150), 99);
  EXPECT_EQ(ShellRules::group_accessible_name(en, 0), "Group");
  EXPECT_EQ(ShellRules::group_accessible_name(en, 150), "Group, join requests: 150");
  EXPECT_FALSE(ShellRules::banner_open(ConnectionState::Disconnected, false));
  EXPECT_FALSE(ShellRules::banner_open(ConnectionState::Connected, true));
  EXPECT_TRUE(ShellRules::banner_open(ConnectionState::Connecting, true));
  EXPECT_TRUE(ShellRules::banner_open(ConnectionState::Disconnected, true));
  EXPECT_EQ(ShellRules::tab_of(7), MainTab::Group);
  EXPECT_EQ(ShellRules::tab_of(3), MainTab::Settings);
  EXPECT_EQ(ShellRules::item_text(static_cast<MainTab>(42)), Msg::NavGroup);
}

TEST(Shell, SelectDoesNotRunTwiceThroughTheList) {
  ShellModel s;
  s.set_list_row(0);
  s.set_shell_visible(true);
  auto sel = s.select(MainTab::Portal);
  EXPECT_TRUE(sel.move_list);
  EXPECT_TRUE(sel.portal_active);
  // The view moves the list under the guard: its selection change runs nothing.
  s.set_moving(true);
  EXPECT_EQ(s.list_selected(2), std::nullopt);
  s.set_moving(false);
  EXPECT_EQ(s.selections(), 1u);
  // Selecting the page already in the list does not move the list.
  EXPECT_FALSE(s.select(MainTab::Portal).move_list);
  // A click on the list selects through it once.
  auto clicked = s.list_selected(1);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->page, MainTab::Arrangement);
  EXPECT_FALSE(clicked->portal_active);
  EXPECT_TRUE(clicked->arrangement_shown);
  EXPECT_EQ(s.selections(), 3u);
  // Minimised: the Portal page stops its preview.
  s.select(MainTab::Portal);
  s.set_window_visible(false);
  EXPECT_FALSE(s.portal_active());
  EXPECT_TRUE(s.pane_changed(false));
  EXPECT_FALSE(s.pane_changed(false));
}

TEST(MainWindowModel, FramesOfTheStates) {
  Queue q;
  MainWindowModel m(q.post(), [] {});
  WindowInputs in;
  in.overview.chip = StatusChip::Sharing;
  // Connecting: only the progress ring.
  WindowFrame f = m.apply(in);
  EXPECT_TRUE(f.progress_ring);
  EXPECT_FALSE(f.shell_shown);
  EXPECT_FALSE(f.onboarding_shown);
  EXPECT_FALSE(f.pane_toggle_shown);
  EXPECT_TRUE(f.lock_button_shown);
  // Onboarding presented by a controller.
  in.state = ConnectionState::Disconnected;
  in.has_controller = true;
  in.onboarding_presented = true;
  f = m.apply(in);
  EXPECT_TRUE(f.onboarding_shown);
  EXPECT_FALSE(f.shell_shown);
  m.set_feedback_over_onboarding(true);
  f = m.apply(in);
  EXPECT_FALSE(f.onboarding_shown);
  EXPECT_TRUE(f.feedback_panel_shown);
  EXPECT_FALSE(f.shell_shown);
  m.set_feedback_over_onboarding(false);
  // Shell with the pane open: no chip, no lock button (the status card offers it).
  in.state = ConnectionState::Connected;
  in.onboarding_presented = false;
  f = m.apply(in);
  EXPECT_TRUE(f.shell_shown);
  EXPECT_FALSE(f.progress_ring);
  EXPECT_FALSE(f.status_chip_shown);
  EXPECT_FALSE(f.lock_button_shown);
  EXPECT_EQ(f.pane_toggle_name, Msg::SidebarHide);
  // Pane closed: chip and lock button.
  in.pane_open = false;
  in.elevated = true;
  in.can_toggle = true;
  f = m.apply(in);
  EXPECT_TRUE(f.status_chip_shown);
  EXPECT_TRUE(f.lock_button_shown);
  EXPECT_EQ(f.pane_toggle_name, Msg::SidebarShow);
  EXPECT_EQ(f.lock, (LockButtonLook{U'\uE785', true, Msg::SessionLock}));
  in.overview.chip = StatusChip::Pending;
  EXPECT_FALSE(m.apply(in).status_chip_shown);
  // Each new opened join request selects the Group page once.
  in.opened_activation = 1;
  EXPECT_TRUE(m.apply(in).select_group);
  EXPECT_FALSE(m.apply(in).select_group);
  in.opened_activation = 2;
  EXPECT_TRUE(m.apply(in).select_group);
}

TEST(MainWindowModel, LaunchesAndClosing) {
  Queue q;
  MainWindowModel m(q.post(), [] {});
  auto plain = m.on_launch(std::nullopt);
  EXPECT_TRUE(plain.bring_to_front);
  EXPECT_FALSE(plain.link);
  EXPECT_FALSE(m.on_launch("not a link").link);
  EXPECT_TRUE(m.set_window_visible(false));
  EXPECT_FALSE(m.set_window_visible(false));
  EXPECT_TRUE(m.begin_close());
  EXPECT_FALSE(m.begin_close());
  EXPECT_FALSE(m.on_launch(std::nullopt).bring_to_front);
  EXPECT_FALSE(m.set_window_visible(true));  // ignored once closing
}

TEST(Wordmark, CurtainWidthMovingAndFrames) {
  WordmarkModel w;
  EXPECT_FALSE(w.set_curtain_width(23.9));  // already 0
  EXPECT_TRUE(w.set_curtain_width(24.4));
  EXPECT_EQ(w.curtain_width(), 24);
  EXPECT_FALSE(w.set_curtain_width(24.4));  // same width: nothing to draw
  EXPECT_FALSE(w.set_curtain_width(24.5));  // halves to even: still 24
  EXPECT_TRUE(w.set_curtain_width(25.5));
  EXPECT_EQ(w.curtain_width(), 26);
  EXPECT_TRUE(w.set_curtain_width(23.9));
  EXPECT_EQ(w.curtain_width(), 0);
  EXPECT_TRUE(w.set_curtain_width(280));
  EXPECT_EQ(w.left_curtain_x(), -280);

  EXPECT_TRUE(w.set(StatusChip::Sharing, true, true, true));
  EXPECT_TRUE(w.moving());
  EXPECT_DOUBLE_EQ(w.frame_time(3601.5), 1001.5);
  EXPECT_FALSE(w.set(StatusChip::Sharing, true, false, true));  // animations off: frozen
  EXPECT_FALSE(w.moving());
  EXPECT_EQ(w.frame_time(3601.5), 40);
  w.set(StatusChip::Sharing, true, true, false);  // minimised
  EXPECT_FALSE(w.moving());
  // At most 20 frames a second.
  EXPECT_TRUE(w.frame_due(10.0));
  EXPECT_FALSE(w.frame_due(10.04));
  EXPECT_TRUE(w.frame_due(10.05));
}

TEST(Wordmark, ColoursStyleAndBlock) {
  EXPECT_EQ(mix({0, 0, 0}, {255, 255, 255}, 0.5), (Rgb{128, 128, 128}));  // 127.5 → 128
  EXPECT_EQ(mix({0, 0, 0}, {5, 3, 1}, 0.5), (Rgb{2, 2, 0}));              // 2.5 → 2, 1.5 → 2
  const auto sharing = WordmarkColors::for_chip(StatusChip::Sharing, true);
  EXPECT_EQ(sharing.base, (Rgb{40, 255, 130}));
  EXPECT_EQ(WordmarkColors::for_chip(StatusChip::OnlyThisPc, false).glow, (Rgb{0, 125, 255}));
  EXPECT_EQ(WordmarkColors::for_chip(StatusChip::CouldNotStart, false).crown, (Rgb{125, 30, 185}));
  EXPECT_EQ(WordmarkColors::for_chip(StatusChip::ControlOnly, true).base, (Rgb{255, 150, 40}));
  const auto style = WordmarkStyle::of(sharing, true);
  EXPECT_EQ(style.text, (Rgb{242, 242, 247}));
  // accent = mix(base, crown, 0.35) = (86, 187, 174); stop = mix(text, accent, 0.45).
  EXPECT_EQ(style.stops[1], mix({242, 242, 247}, {86, 187, 174}, 0.45));
  EXPECT_EQ(style.stops[0], style.text);
  EXPECT_EQ(style.shadow, (Rgba{40, 255, 130, 77}));
  const auto block = CurtainBlock::make(560, 68, 40, 1, 2.0, true, sharing);
  EXPECT_EQ(sizeof block.values, 80u);
  EXPECT_FLOAT_EQ(block.values[3], 0.67f);
  EXPECT_FLOAT_EQ(block.values[4], 2.0f);
  EXPECT_FLOAT_EQ(block.values[5], 1.0f);
  EXPECT_FLOAT_EQ(block.values[13], 1.0f);
}

TEST(Wordmark, AuroraReferenceFadesTowardsItsEdges) {
  const auto colors = WordmarkColors::for_chip(StatusChip::Sharing, true);
  for (int side : {0, 1}) {
    const auto block = CurtainBlock::make(280, 34, 40, side, 1.0, true, colors);
    const auto image = aurora_image(block);
    ASSERT_EQ(image.size(), 280u * 34 * 4);
    auto alpha = [&](int x, int y) { return image[(y * 280 + x) * 4 + 3]; };
    // The column that touches the mark and the top and bottom rows are almost transparent; the
    // middle near the mark is lit.
    const int touching = side == 0 ? 279 : 0;
    const int beside = side == 0 ? 272 : 7;
    EXPECT_LE(alpha(touching, 17), 8) << side;
    EXPECT_LE(alpha(beside, 0), 10) << side;
    EXPECT_LE(alpha(beside, 33), 10) << side;
    EXPECT_EQ(alpha(side == 0 ? 0 : 279, 17), 0) << side;  // the far end
    EXPECT_GT(alpha(beside, 17), 40) << side;
    // Premultiplied: no channel above alpha.
    for (std::size_t i = 0; i < image.size(); i += 4) {
      ASSERT_LE(image[i], image[i + 3] + 1);
      ASSERT_LE(image[i + 1], image[i + 3] + 1);
      ASSERT_LE(image[i + 2], image[i + 3] + 1);
    }
  }
}

// ---- the entry

struct Held : HeldInstance {
  explicit Held(bool& released) : released(released) {}
  ~Held() override { released = true; }
  bool& released;
};

TEST(Entry, OrderAndExitCodes) {
  std::vector<std::string> log;
  bool released = false;
  auto seams = [&](SingleInstanceOutcome::Kind kind, bool runtime) {
    EntrySeams s;
    s.sub_commands = {[&](std::span<const std::string> a) -> std::optional<std::int32_t> {
                        if (!a.empty() && a[0] == "--elevate-session") return 52;
                        return std::nullopt;
                      },
                      [&](std::span<const std::string> a) -> std::optional<std::int32_t> {
                        if (!a.empty() && a[0] == "--windows-install-node") return 13;
                        return std::nullopt;
                      }};
    s.single_instance = [&, kind](const std::optional<std::string>& link) {
      log.push_back("instance " + link.value_or("-"));
      SingleInstanceOutcome o;
      o.kind = kind;
      if (kind == SingleInstanceOutcome::Kind::Failed) o.detail = "the lock folder is not ours";
      if (kind == SingleInstanceOutcome::Kind::Owner) o.instance = std::make_unique<Held>(released);
      return o;
    };
    s.tell = [&](const std::string& line) { log.push_back("told: " + line); };
    s.register_restart = [&] { log.push_back("restart"); };
    s.runtime_available = [&, runtime] {
      log.push_back(released ? "runtime after release" : "runtime");
      return runtime;
    };
    s.runtime_missing = [&] { log.push_back("message"); };
    s.start_window = [&](const StartupValues& v) {
      log.push_back(v.is_demo ? "window demo" : "window");
    };
    return s;
  };
  using K = SingleInstanceOutcome::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    K kind;
    bool runtime;
    std::int32_t code;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"sub-command beats demo", {"--elevate-session", "--demo"}, K::Owner, true, 52, {}},
      {"second sub-command", {"--windows-install-node"}, K::Owner, true, 13, {}},
      {"demo skips the instance", {"--demo"}, K::Owner, true, 0, {"runtime", "window demo"}},
      {"owner runs", {}, K::Owner, true, 0, {"instance -", "restart", "runtime", "window"}},
      {"forwarded",
       {},
       K::Forwarded,
       true,
       0,
       {"instance -",
        "told: Quillmere Configurator is already running; its window was brought to the front."}},
      {"forwarded with a link",
       {"quillmere://join-request/7?token=0123456789abcdef0123456789abcdef"},
       K::Forwarded,
       true,
       0,
       {"instance quillmere://join-request/7?token=0123456789abcdef0123456789abcdef",
        "told: Quillmere Configurator is already running; the join-request link was handed to "
        "it."}},
      {"instance failure",
       {},
       K::Failed,
       true,
       1,
       {"instance -", "told: Quillmere Configurator could not start: the lock folder is not ours"}},
      {"runtime missing", {}, K::Owner, false, 60, {"instance -", "restart", "runtime", "message"}},
  };
  for (const auto& c : cases) {
    log.clear();
    released = false;
    EXPECT_EQ(run_entry(c.args, seams(c.kind, c.runtime)), c.code) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    if (c.kind == K::Owner && c.code != 52 && c.code != 13 && c.args.empty()) {
      EXPECT_TRUE(released) << c.name;  // the instance is released before the entry returns
    }
  }
}

}  // namespace
}  // namespace quillmere::configurator_kit
