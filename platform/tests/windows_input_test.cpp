#include "quillmere/platform/windows_input.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/platform/simulated_input_system.hpp"

namespace quillmere::platform {
namespace {

using pointer_action::Button;
using pointer_action::Move;
using pointer_action::Scroll;
using Call = SimulatedInputSystem::Call;

// A record read back by its offsets in the 64-bit INPUT layout.
struct Fields {
  std::uint32_t type = 0;
  std::int32_t a = 0;  // keyboard: virtual key | scan code << 16; mouse: dx
  std::int32_t b = 0;  // keyboard: flags; mouse: dy
  std::uint32_t data = 0;
  std::uint32_t flags = 0;
  std::uint64_t extra = 0;
  bool operator==(const Fields&) const = default;
};
Fields fields(const InputRecord& r) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
  };
  auto u64 = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, r.data() + at, 8);
    return v;
  };
  Fields f;
  f.type = u32(0);
  if (f.type == 1) {
    f.a = static_cast<std::int32_t>(u32(8));
    f.flags = u32(12);
    EXPECT_EQ(u32(16), 0u);  // time
    f.extra = u64(24);
  } else {
    f.a = static_cast<std::int32_t>(u32(8));
    f.b = static_cast<std::int32_t>(u32(12));
    f.data = u32(16);
    f.flags = u32(20);
    EXPECT_EQ(u32(24), 0u);  // time
    f.extra = u64(32);
  }
  return f;
}
Fields key_fields(std::uint16_t scan, std::uint32_t flags) {
  return Fields{1, std::int32_t{scan} << 16, 0, 0, flags, injection_tag};
}
Fields mouse_fields(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return Fields{0, dx, dy, data, flags, injection_tag};
}

domain::Screen screen_on(domain::DesktopRect display, double x = 0, double y = 0, double w = 600,
                         double h = 340) {
  domain::Screen s;
  s.id = "s";
  s.node_id = "me";
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.system = domain::SystemDisplay{display, {}, true};
  return s;
}

const domain::DesktopRect full_hd{0, 0, 1920, 1080};

TEST(WindowsInputRecords, AKeyRecordByteForByte) {
  const InputRecord r = input_record::keyboard(0, 0x4B, 0x000B);
  const std::array<unsigned char, 40> expected{
      1,    0,    0,    0,    0, 0, 0, 0,  // type keyboard, padding
      0,    0,    0x4B, 0,                 // virtual key 0, scan code
      0x0B, 0,    0,    0,                 // flags
      0,    0,    0,    0,    0, 0, 0, 0,  // time, padding
      0x4E, 0x49, 0x4D, 0x51, 0, 0, 0, 0,  // the injection tag, zero-extended
      0,    0,    0,    0,    0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(r.data(), expected.data(), 40), 0);
}

TEST(WindowsInput, InsertionTable) {
  struct Case {
    const char* name;
    std::vector<IntRect> monitors;
    std::optional<std::pair<int, std::int32_t>> metric;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> short_send;
    std::function<Outcome<>(WindowsInput&)> op;
    Outcome<> result;
    std::vector<Fields> records;
  };
  const std::vector<IntRect> one{{0, 0, 1920, 1080}};
  const std::vector<IntRect> left_and_primary{{0, 0, 1920, 1080}, {-1920, 0, 0, 1080}};
  const Case cases[] = {
      {"a key without a scan code inserts nothing",
       one,
       {},
       {},
       [](WindowsInput& in) { return in.inject_key(0x46, true); },
       {},
       {}},
      {"Left released: scan code, extended, key up",
       one,
       {},
       {},
       [](WindowsInput& in) { return in.inject_key(0x50, false); },
       {},
       {key_fields(0x4B, 0x0B)}},
      {"A pressed",
       one,
       {},
       {},
       [](WindowsInput& in) { return in.inject_key(0x04, true); },
       {},
       {key_fields(0x1E, 0x08)}},
      {"a key SendInput refuses",
       one,
       {},
       std::pair{0u, 5u},
       [](WindowsInput& in) { return in.inject_key(0x04, true); },
       std::unexpected("SendInput inserted 0/1 keyboard events (WIN32_ERROR(5))"),
       {}},
      {"the right edge lands on the last pixel column",
       one,
       {},
       {},
       [](WindowsInput& in) { return in.inject_pointer(screen_on(full_hd), 600, 0, Move{}); },
       {},
       {mouse_fields(65502, 0, 0, 0xC001)}},
      {"a virtual desktop starting left of the primary",
       left_and_primary,
       {},
       {},
       [](WindowsInput& in) { return in.inject_pointer(screen_on(full_hd), 0, 0, Move{}); },
       {},
       {mouse_fields(32768, 0, 0, 0xC001)}},
      {"a Screen without a display uses the primary",
       one,
       {},
       {},
       [](WindowsInput& in) {
         domain::Screen s = screen_on(full_hd);
         s.system.reset();
         return in.inject_pointer(s, 300, 170, Move{});
       },
       {},
       {mouse_fields(32768, 32768, 0, 0xC001)}},
      {"horizontal scroll",
       one,
       {},
       {},
       [](WindowsInput& in) {
         return in.inject_pointer(screen_on(full_hd), 0, 0, Scroll{120, 0});
       },
       {},
       {mouse_fields(0, 0, 0, 0xC001), mouse_fields(0, 0, 120, 0x1000)}},
      {"both scroll directions, vertical first",
       one,
       {},
       {},
       [](WindowsInput& in) {
         return in.inject_pointer(screen_on(full_hd), 0, 0, Scroll{-120, 240});
       },
       {},
       {mouse_fields(0, 0, 0, 0xC001), mouse_fields(0, 0, 240, 0x0800),
        mouse_fields(0, 0, 0xFFFFFF88, 0x1000)}},
      {"no scroll at all: the move alone",
       one,
       {},
       {},
       [](WindowsInput& in) {
         return in.inject_pointer(screen_on(full_hd), 0, 0, Scroll{0, 0});
       },
       {},
       {mouse_fields(0, 0, 0, 0xC001)}},
      {"Back pressed",
       one,
       {},
       {},
       [](WindowsInput& in) {
         return in.inject_pointer(screen_on(full_hd), 0, 0, Button{MouseButton::Back, true});
       },
       {},
       {mouse_fields(0, 0, 0, 0xC001), mouse_fields(0, 0, 1, 0x0080)}},
      {"Right released",
       one,
       {},
       {},
       [](WindowsInput& in) {
         return in.inject_pointer(screen_on(full_hd), 0, 0, Button{MouseButton::Right, false});
       },
       {},
       {mouse_fields(0, 0, 0, 0xC001), mouse_fields(0, 0, 0, 0x0010)}},
      {"a short pointer insertion",
       one,
       {},
       std::pair{1u, 87u},
       [](WindowsInput& in) {
         return in.inject_pointer(screen_on(full_hd), 0, 0, Button{MouseButton::Left, true});
       },
       std::unexpected("SendInput inserted 1/2 mouse events (WIN32_ERROR(87))"),
       {mouse_fields(0, 0, 0, 0xC001)}},
      {"release of Forward",
       one,
       {},
       {},
       [](WindowsInput& in) { return in.release_button(MouseButton::Forward); },
       {},
       {mouse_fields(0, 0, 2, 0x0100)}},
      {"a release SendInput refuses",
       one,
       {},
       std::pair{0u, 5u},
       [](WindowsInput& in) { return in.release_button(MouseButton::Left); },
       std::unexpected("SendInput inserted 0/1 mouse events (WIN32_ERROR(5))"),
       {}},
      {"no virtual desktop: bounds unavailable",
       one,
       std::pair{win32_values::sm_cxvirtualscreen, 0},
       {},
       [](WindowsInput& in) { return in.inject_pointer(screen_on(full_hd), 0, 0, Move{}); },
       std::unexpected("Windows desktop bounds are unavailable"),
       {}},
      {"a display narrower than a pixel: bounds unavailable",
       one,
       {},
       {},
       [](WindowsInput& in) {
         return in.inject_pointer(screen_on({0, 0, 0.5, 1080}), 0, 0, Move{});
       },
       std::unexpected("Windows desktop bounds are unavailable"),
       {}},
      {"a display without finite bounds: bounds unavailable",
       one,
       {},
       {},
       [](WindowsInput& in) {
         return in.inject_pointer(screen_on({0, std::nan(""), 1920, 1080}), 0, 0, Move{});
       },
       std::unexpected("Windows desktop bounds are unavailable"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<SimulatedInputSystem>();
    system->set_monitors(c.monitors);
    if (c.metric) system->set_metric(c.metric->first, c.metric->second);
    if (c.short_send) system->short_send_input(c.short_send->first, c.short_send->second);
    auto input = WindowsInput::direct(system);
    const DpiContext before = system->thread_dpi_context();
    EXPECT_EQ(c.op(*input), c.result);
    EXPECT_EQ(system->thread_dpi_context(), before);
    std::vector<Fields> got;
    for (const InputRecord& r : system->sent_records()) got.push_back(fields(r));
    EXPECT_EQ(got, c.records);
  }
}

TEST(WindowsInput, NativeHopLandsWithinAPixel) {
  auto system = std::make_shared<SimulatedInputSystem>();
  system->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  auto input = WindowsInput::direct(system);
  const domain::Screen right = screen_on({1920, 0, 1920, 1080}, 600, 0);

  system->set_cursor({1919, 540});
  EXPECT_TRUE(input->cross_screen_edge(right, 600, 170, 1, 0));
  EXPECT_EQ(system->cursor(), (IntPoint{1920, 540}));
  system->set_cursor({1919, 540});
  EXPECT_FALSE(input->cross_screen_edge(right, 600, 170, 3, 0));  // two pixels off
  system->set_cursor({1900, 540});
  EXPECT_FALSE(input->cross_screen_edge(right, 600, 170, 1, 0));  // still on the left display
  ASSERT_EQ(system->sent_records().size(), 3u);
  EXPECT_EQ(fields(system->sent_records()[0]), mouse_fields(1, 0, 0, 0x0001));

  system->clear_sent_records();
  domain::Screen no_display = right;
  no_display.system.reset();
  EXPECT_FALSE(input->cross_screen_edge(no_display, 600, 170, 1, 0));
  system->short_send_input(0, 5);
  EXPECT_FALSE(input->cross_screen_edge(right, 600, 170, 1, 0));
  system->fail(Call::CursorPos, 5);
  EXPECT_FALSE(input->cross_screen_edge(right, 600, 170, 1, 0));
  EXPECT_EQ(system->sent_records().size(), 1u);
}

// Where an inserted move leaves the pointer behind (Wine 8 under the capture's hook), the pointer
// is placed at the target first; the move is still inserted, the same record as on Windows.
TEST(WindowsInput, PointerLandsWhereInsertedMovesStayBehind) {
  for (const bool stays : {false, true}) {
    SCOPED_TRACE(stays ? "moves stay behind" : "moves arrive");
    auto system = std::make_shared<SimulatedInputSystem>();
    system->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
    system->set_inserted_moves_stay_behind_hooks(stays);
    system->set_cursor({100, 100});
    auto input = WindowsInput::direct(system);
    const domain::Screen right = screen_on({1920, 0, 1920, 1080}, 600, 0);
    ASSERT_TRUE(input->inject_pointer(right, 750, 85, Move{}));
    system->settle();
    EXPECT_EQ(system->cursor(), (IntPoint{1920 + 480, 270}));
    ASSERT_EQ(system->sent_records().size(), 1u);
    EXPECT_EQ(fields(system->sent_records()[0]), mouse_fields(40960, 16384, 0, 0xC001));

    system->fail(Call::SetCursorPos, 5);  // a placement that fails still inserts the move
    EXPECT_TRUE(input->inject_pointer(right, 600, 0, Move{}));
    EXPECT_EQ(system->sent_records().size(), 2u);
  }
}

// The metrics a move is placed by are read once while the system tells of no display change; a
// move after a change lands by the new ones. A system that tells of none has them read each time.
TEST(WindowsInput, PointerMetricsAreKeptUntilADisplayChange) {
  for (const bool heard : {true, false}) {
    SCOPED_TRACE(heard ? "changes heard" : "no changes heard");
    auto system = std::make_shared<SimulatedInputSystem>();
    system->set_display_changes_heard(heard);
    system->set_monitors({{0, 0, 1920, 1080}});
    auto input = WindowsInput::direct(system);
    const domain::Screen primary = screen_on(full_hd);
    ASSERT_TRUE(input->inject_pointer(primary, 0, 0, Move{}));
    const std::size_t one_read = system->metric_reads();
    ASSERT_TRUE(input->inject_pointer(primary, 300, 170, Move{}));
    EXPECT_EQ(system->metric_reads(), heard ? one_read : 2 * one_read);
    // A display left of the primary widens the virtual desktop: the primary's left edge is then
    // its middle.
    system->set_monitors({{0, 0, 1920, 1080}, {-1920, 0, 0, 1080}});
    ASSERT_TRUE(input->inject_pointer(primary, 0, 0, Move{}));
    ASSERT_EQ(system->sent_records().size(), 3u);
    EXPECT_EQ(fields(system->sent_records()[0]), mouse_fields(0, 0, 0, 0xC001));
    EXPECT_EQ(fields(system->sent_records()[2]), mouse_fields(32768, 0, 0, 0xC001));
  }
}

// A stand-in for the session helper's input thread: it runs jobs one at a time after a move to
// the input desktop whose outcome the test sets.
struct InputThread {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<InputJob> jobs;
  bool stop = false;
  Outcome<> desktop;
  std::function<void()> on_start;
  std::thread thread;

  explicit InputThread(std::function<void()> start = {}) : on_start(std::move(start)) {
    thread = std::thread([this] {
      if (on_start) on_start();
      std::unique_lock lock(mutex);
      while (true) {
        cv.wait(lock, [&] { return stop || !jobs.empty(); });
        if (jobs.empty()) return;
        InputJob job = std::move(jobs.front());
        jobs.pop_front();
        const Outcome<> moved = desktop;
        lock.unlock();
        job(moved);
        lock.lock();
      }
    });
  }
  ~InputThread() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
  InputJobSink sink() {
    return [this](InputJob job) {
      std::lock_guard lock(mutex);
      if (stop) return false;
      jobs.push_back(std::move(job));
      cv.notify_all();
      return true;
    };
  }
};

TEST(WindowsInput, InputThreadMode) {
  auto system = std::make_shared<SimulatedInputSystem>();
  system->set_foreground_window(0x77);
  InputThread thread([&] {
    // The thread sits on the Winlogon desktop.
    system->set_input_desktop(u"Winlogon");
    (void)system->set_thread_desktop(*system->open_input_desktop(0x2B));
  });
  auto input = WindowsInput::threaded(system, thread.sink());
  EXPECT_TRUE(input->inject_key(0x04, true));
  EXPECT_EQ(system->sent_records().size(), 1u);

  // A failed move to the input desktop is the job's answer and inserts nothing.
  {
    std::lock_guard lock(thread.mutex);
    thread.desktop = std::unexpected("Windows capture needs the active console's Default desktop.");
  }
  EXPECT_EQ(
      input->release_button(MouseButton::Left),
      Outcome<>(std::unexpected("Windows capture needs the active console's Default desktop.")));
  EXPECT_FALSE(input->cross_screen_edge(screen_on(full_hd), 0, 0, 1, 0));
  EXPECT_EQ(system->sent_records().size(), 1u);
  {
    std::lock_guard lock(thread.mutex);
    thread.desktop = {};
  }
  // The layout switch on the Winlogon desktop posts nothing; cursor hiding does nothing here.
  input->set_focus(true);
  input->switch_layout();
  EXPECT_TRUE(system->posted_window_messages().empty());
  input->set_cursor_visible(false);
  EXPECT_TRUE(system->thread_names().empty());

  // A stopped thread, and a job dropped unanswered.
  auto refused = WindowsInput::threaded(system, [](InputJob) { return false; });
  EXPECT_EQ(refused->inject_key(0x04, true),
            Outcome<>(std::unexpected("Windows input thread stopped")));
  auto dropped = WindowsInput::threaded(system, [](InputJob job) {
    job = nullptr;
    return true;
  });
  EXPECT_EQ(dropped->inject_pointer(screen_on(full_hd), 0, 0, Move{}),
            Outcome<>(std::unexpected("Windows input thread stopped")));
  EXPECT_FALSE(dropped->cross_screen_edge(screen_on(full_hd), 0, 0, 1, 0));
}

TEST(WindowsInput, LayoutSwitch) {
  base::log::TestSink logs;
  auto system = std::make_shared<SimulatedInputSystem>();
  auto input = WindowsInput::direct(system);
  system->set_foreground_window(0x77);
  input->switch_layout();  // no Focus: nothing
  EXPECT_TRUE(system->posted_window_messages().empty());
  input->set_focus(true);
  input->switch_layout();
  EXPECT_EQ(system->posted_window_messages(),
            (std::vector<SimulatedInputSystem::PostedMessage>{{0x77, 0x0050, 2, 1}}));

  system->set_foreground_window(0);
  input->switch_layout();
  system->set_foreground_window(0x77);
  system->fail(Call::WindowMessage, 5);
  input->switch_layout();
  const auto warnings = logs.find(base::log::Level::Warn, "quillmere_core::backend::platform",
                                  "keyboard layout switch failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].field("error"), "No foreground window to switch the keyboard layout of");
  EXPECT_EQ(warnings[1].field("error"), "Could not switch the keyboard layout: Access is denied");
}

TEST(WindowsInput, CursorHiding) {
  base::log::TestSink logs;
  auto system = std::make_shared<SimulatedInputSystem>();
  auto input = WindowsInput::direct(system);
  input->set_cursor_visible(false);
  input->set_cursor_visible(false);
  EXPECT_EQ(system->thread_names(), std::vector<std::u16string>{u"quillmere-cursor"});
  EXPECT_FALSE(system->cursor_shown());
  EXPECT_EQ(system->mag_initialized(), 1u);
  input->set_cursor_visible(true);
  EXPECT_TRUE(system->cursor_shown());
  EXPECT_EQ(system->mag_initialized(), 0u);
  input->set_cursor_visible(true);
  EXPECT_EQ(system->thread_names().size(), 1u);

  // Failures to hide are warnings; the Magnification state is left as it was.
  system->fail(Call::MagInitialize, 5);
  input->set_cursor_visible(false);
  system->fail(Call::MagShowCursor, 1400);
  input->set_cursor_visible(false);
  EXPECT_TRUE(system->cursor_shown());
  EXPECT_EQ(system->mag_initialized(), 0u);
  const auto warnings =
      logs.find(base::log::Level::Warn, "quillmere_core::backend::platform", "could not hide");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].field("error"), "MagInitialize failed: WIN32_ERROR(5)");
  EXPECT_EQ(warnings[1].field("error"),
            "MagShowSystemCursor failed to hide the cursor: WIN32_ERROR(1400)");

  // A hidden cursor comes back when the input goes.
  input->set_cursor_visible(false);
  EXPECT_FALSE(system->cursor_shown());
  input.reset();
  EXPECT_TRUE(system->cursor_shown());
}

TEST(WindowsInput, EffectiveChord) {
  const domain::Chord space_meta{0x2C, 8};
  const domain::Chord f13{0x68, 0};
  struct Case {
    const char* name;
    domain::LayoutToggleConfig config;
    std::optional<domain::Chord> chord;
  };
  const Case cases[] = {
      {"override", {f13, space_meta}, f13},
      {"override on key 0: the effective chord", {domain::Chord{0, 1}, space_meta}, space_meta},
      {"only effective", {std::nullopt, space_meta}, space_meta},
      {"effective on key 0", {std::nullopt, domain::Chord{0, 8}}, std::nullopt},
      {"neither", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.effective_chord(), c.chord);
  }
}

}  // namespace
}  // namespace quillmere::platform
