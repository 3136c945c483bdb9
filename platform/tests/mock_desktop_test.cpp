#include "quillmere/platform/mock_desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/clock.hpp"

namespace quillmere::platform {
namespace {

using namespace std::chrono_literals;
using protocol::messages::pointer_action::Button;
using protocol::messages::pointer_action::Move;
using protocol::messages::pointer_action::Scroll;

// Runs an awaitable on `io` until it completes (or nothing more is ready).
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
  });
  base::clock::run_ready(io);
  return std::move(*out);
}

PortalLayer layer(std::uint64_t attempt) {
  PortalLayer l;
  l.attempt = attempt;
  l.screen = domain::Screen::new_assumed("alpha", 0, 0);
  l.portal = "ripple";
  return l;
}

domain::HopPlan plan() {
  return domain::HopPlan{"alpha", domain::Topology{}, {"alpha", "bravo"}, 500, 200, false};
}

// One Node run after another on the same desktop: the Portal and capture recorders carry over,
// the input and clipboard records are new for each start.
TEST(MockDesktop, ScriptedSessionOverTwoStarts) {
  asio::io_context io;
  auto desktop = std::make_shared<MockDesktop>();
  const domain::Screen left = domain::Screen::new_assumed("alpha", 0, 0);

  auto first = desktop->start().value();
  EXPECT_EQ(first.displays, nullptr);
  EXPECT_FALSE(first.pushes_display_changes);

  // Taking Focus the way the Node does: insert the entry position, then record it.
  ASSERT_TRUE(first.input->inject_pointer(left, 10, 20, Move{}));
  first.input->enter_screen(left.id, 10, 20);
  first.input->set_cursor_visible(true);
  first.input->set_focus(true);
  ASSERT_TRUE(first.input->inject_pointer(left, 11, 21, Button{MouseButton::Left, true}));
  first.input->set_pointer_position(11, 21);
  ASSERT_TRUE(first.input->inject_pointer(left, 11, 21, Scroll{0, -120}));
  ASSERT_TRUE(first.input->release_button(MouseButton::Left));
  ASSERT_TRUE(first.input->inject_key(0x04, true));
  ASSERT_TRUE(first.input->inject_key(0x04, false));
  EXPECT_FALSE(first.input->cross_screen_edge(left, 1, 1, 5, 0));

  const domain::ClipboardCopy copy{
      {domain::ClipboardText{"hello"}, domain::ClipboardPng{{1, 2, 3}}}, false};
  EXPECT_EQ(first.clipboard->change_count(), 0u);
  EXPECT_EQ(first.clipboard->read(), std::nullopt);
  ASSERT_TRUE(first.clipboard->write(copy));
  EXPECT_EQ(first.clipboard->read(), copy);
  ASSERT_TRUE(first.clipboard->clear());
  EXPECT_EQ(first.clipboard->read(), std::nullopt);
  EXPECT_EQ(first.clipboard->change_count(), 2u);

  PortalProgram program{"ripple", 3, {{0xDE, 0xAD}}, {"px", "ms"}};
  first.portal_output->program(program);
  first.portal_output->draw({layer(1), layer(2)});
  first.portal_output->draw({});
  first.portal_output->crossings(
      {CrossingStrip{{0, 0, 1920, 1080}, domain::Edge::Right, 100, 300}});

  // The capture's display modes change as the Node hands them over.
  auto capture = run(io, desktop->capture()).value();
  EXPECT_TRUE(run(io, capture.session->own_displays(OwnDisplaysMode::held())).value());
  EXPECT_TRUE(run(io, capture.session->own_displays(OwnDisplaysMode::planned(plan()))).value());
  EXPECT_TRUE(run(io, capture.session->suppress(true)).value());

  EXPECT_EQ(first.input->current_screen(), left.id);
  EXPECT_EQ(first.input->pointer_position(), (domain::Point{11, 21}));
  EXPECT_TRUE(first.input->has_focus());
  EXPECT_FALSE(first.input->cursor_hidden());
  EXPECT_EQ(first.input->entered_screens(), (std::vector<EnteredScreen>{{left.id, 10, 20}}));
  EXPECT_EQ(first.input->inserted_pointers(),
            (std::vector<PointerInsertion>{{left, 10, 20, Move{}},
                                           {left, 11, 21, Button{MouseButton::Left, true}},
                                           {left, 11, 21, Scroll{0, -120}}}));
  EXPECT_EQ(first.input->released_buttons(), (std::vector<MouseButton>{MouseButton::Left}));
  EXPECT_EQ(first.input->inserted_keys(), (std::vector<KeyInsertion>{{0x04, true}, {0x04, false}}));
  EXPECT_TRUE(first.input->rejected_keys().empty());
  EXPECT_TRUE(first.input->rejected_pointers().empty());

  // The second run: fresh input and clipboard, the same Portal and capture recorders.
  auto second = desktop->start().value();
  EXPECT_NE(second.input, first.input);
  EXPECT_EQ(second.input->current_screen(), "");
  EXPECT_EQ(second.input->pointer_position(), (domain::Point{0, 0}));
  EXPECT_FALSE(second.input->has_focus());
  EXPECT_TRUE(second.input->entered_screens().empty());
  EXPECT_TRUE(second.input->inserted_keys().empty());
  EXPECT_EQ(second.clipboard->change_count(), 0u);
  EXPECT_EQ(second.clipboard->read(), std::nullopt);
  ASSERT_TRUE(second.input->inject_key(0x29, true));
  EXPECT_EQ(first.input->inserted_keys().size(), 2u);  // the first run's record is its own

  second.portal_output->draw({layer(3)});
  EXPECT_EQ(desktop->programs(), (std::vector<PortalProgram>{program}));
  EXPECT_EQ(desktop->drawings(),
            (std::vector<std::vector<PortalLayer>>{{layer(1), layer(2)}, {}, {layer(3)}}));
  EXPECT_EQ(desktop->crossings(), (std::vector<std::vector<CrossingStrip>>{{CrossingStrip{
                                      {0, 0, 1920, 1080}, domain::Edge::Right, 100, 300}}}));
  EXPECT_EQ(desktop->own_displays(), OwnDisplaysMode::planned(plan()));
  EXPECT_TRUE(desktop->suppressed());

  // The parts keep the recorders after the desktop is gone.
  auto output = second.portal_output;
  desktop.reset();
  output->program(program);
  EXPECT_TRUE(output->take_failures().empty());
}

TEST(MockDesktop, InsertionRefusalsAndCursorMark) {
  auto parts = MockDesktop().start().value();
  auto& input = *parts.input;
  const domain::Screen s = domain::Screen::new_assumed("alpha", 0, 0);

  input.fail_key_insertions(2);
  EXPECT_EQ(input.inject_key(0x04, true), std::unexpected(std::string(texts::key_rejected)));
  EXPECT_EQ(input.inject_key(0x05, true), std::unexpected(std::string(texts::key_rejected)));
  EXPECT_TRUE(input.inject_key(0x06, true));
  EXPECT_EQ(input.rejected_keys(), (std::vector<KeyInsertion>{{0x04, true}, {0x05, true}}));
  EXPECT_EQ(input.inserted_keys(), (std::vector<KeyInsertion>{{0x06, true}}));

  // A count replaces the one left, it does not add to it.
  input.fail_pointer_insertions(1);
  input.fail_pointer_insertions(1);
  EXPECT_EQ(input.inject_pointer(s, 1, 2, Move{}),
            std::unexpected(std::string(texts::pointer_rejected)));
  EXPECT_TRUE(input.inject_pointer(s, 3, 4, Move{}));
  EXPECT_EQ(input.rejected_pointers(), (std::vector<PointerInsertion>{{s, 1, 2, Move{}}}));
  EXPECT_EQ(input.inserted_pointers(), (std::vector<PointerInsertion>{{s, 3, 4, Move{}}}));
  // Neither outcome moves the bookkeeping.
  EXPECT_EQ(input.current_screen(), "");
  EXPECT_EQ(input.pointer_position(), (domain::Point{0, 0}));

  input.set_cursor_visible(false);
  input.set_cursor_visible(true);
  EXPECT_TRUE(input.cursor_hidden());

  EXPECT_FALSE(input.has_focus());
  input.switch_layout();
  input.switch_layout();
  EXPECT_EQ(input.layout_switch_count(), 2u);
}

TEST(MockDesktop, NoticesAndTheirFailures) {
  MockDesktop desktop;
  const JoinNotice join{7, "0123456789abcdef0123456789abcdef", "Bravo", "042042"};
  const UpdateNotice update{"2.4.0"};

  EXPECT_EQ(desktop.notify_update(update), std::unexpected(std::string(texts::no_notifications)));
  EXPECT_EQ(desktop.update_notifications(), std::nullopt);
  EXPECT_TRUE(desktop.notify_join(join));

  desktop.set_notify_error("toast failed");
  EXPECT_EQ(desktop.notify_join(join), std::unexpected(std::string("toast failed")));
  EXPECT_EQ(desktop.notifications(), (std::vector<JoinNotice>{join, join}));

  desktop.show_update_notifications();
  EXPECT_EQ(desktop.notify_update(update), std::unexpected(std::string("toast failed")));
  desktop.set_notify_error(std::nullopt);
  EXPECT_TRUE(desktop.notify_update(update));
  EXPECT_EQ(desktop.update_notifications(), (std::vector<UpdateNotice>{update, update}));
}

TEST(MockDesktop, FailuresAreTakenOnce) {
  MockDesktop desktop;
  auto parts = desktop.start().value();
  const PortalFailure a{"ripple", 1, "the program is 3000000 bytes, too large to send"};
  const PortalFailure b{"swirl", 2, "renderer could not load it"};
  desktop.add_failure(a);
  desktop.add_failure(b);
  EXPECT_EQ(parts.portal_output->take_failures(), (std::vector<PortalFailure>{a, b}));
  EXPECT_TRUE(parts.portal_output->take_failures().empty());
  EXPECT_TRUE(desktop.failures().empty());
}

TEST(MockDesktop, CaptureModes) {
  struct Case {
    const char* name;
    MockCaptureMode mode;
    Accessibility accessibility;
    std::optional<std::string> unavailable;
    bool grabs;
  };
  const Case cases[] = {
      {"running", MockCaptureMode::Running, Accessibility::Granted, std::nullopt, true},
      {"receive only", MockCaptureMode::ReceiveOnly, Accessibility::NotRequired,
       "Receive-only. This Node cannot capture input.", false},
      {"no accessibility", MockCaptureMode::NoAccessibility, Accessibility::Missing,
       "Enable Accessibility. This Node cannot capture or insert input.", false},
      {"no back-end", MockCaptureMode::NoBackEnd, Accessibility::Unknown,
       "This Node runs without a desktop back-end: it captures and inserts no input.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MockDesktop desktop;
    desktop.set_capture_mode(c.mode);
    auto started = run(io, desktop.capture()).value();
    const CaptureState expected{c.accessibility, c.unavailable};
    EXPECT_EQ(started.state, expected);
    EXPECT_EQ(started.session->state(), expected);
    EXPECT_EQ(run(io, started.session->grab()).value(), c.grabs);
    EXPECT_TRUE(run(io, started.session->release(std::nullopt)).value());
    EXPECT_FALSE(started.session->recovers());
    EXPECT_EQ(started.session->cursor_position(), std::nullopt);
  }
}

TEST(MockDesktop, CaptureReadsItsSettingWhenMadeAndStartsIndependently) {
  asio::io_context io;
  MockDesktop desktop;
  Capture made_running = desktop.capture();
  desktop.set_capture_mode(MockCaptureMode::ReceiveOnly);
  Capture made_receive_only = desktop.capture();
  desktop.set_capture_mode(MockCaptureMode::Running);

  auto a = run(io, std::move(made_running)).value();
  auto b = run(io, std::move(made_receive_only)).value();
  EXPECT_EQ(a.state.unavailable, std::nullopt);
  EXPECT_EQ(b.state.accessibility, Accessibility::NotRequired);
  EXPECT_NE(a.session.get(), b.session.get());
}

TEST(MockDesktop, RefusedPlansLeaveTheStoredModeAlone) {
  asio::io_context io;
  MockDesktop desktop;
  auto session = run(io, desktop.capture()).value().session;
  desktop.set_plans_refused(true);
  EXPECT_FALSE(run(io, session->own_displays(OwnDisplaysMode::planned(plan()))).value());
  EXPECT_EQ(desktop.own_displays(), OwnDisplaysMode::system());
  EXPECT_TRUE(run(io, session->own_displays(OwnDisplaysMode::held())).value());
  EXPECT_EQ(desktop.own_displays(), OwnDisplaysMode::held());
  EXPECT_TRUE(run(io, session->own_displays(OwnDisplaysMode::system())).value());
  EXPECT_EQ(desktop.own_displays(), OwnDisplaysMode::system());
  EXPECT_FALSE(desktop.suppressed());
}

TEST(MockDesktop, NextEventNeverCompletes) {
  using namespace asio::experimental::awaitable_operators;
  base::clock::VirtualTime vt;
  asio::io_context io;
  MockDesktop desktop;
  auto session = run(io, desktop.capture()).value().session;
  auto raced = [&]() -> asio::awaitable<int> {
    base::clock::Timer timer(co_await asio::this_coro::executor, 3600s);
    auto r = co_await (session->next_event() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  auto out = std::make_shared<std::optional<int>>();
  asio::co_spawn(io, raced(), [out](std::exception_ptr e, int i) {
    if (e) std::rethrow_exception(e);
    *out = i;
  });
  base::clock::advance_by(io, 3601s);
  EXPECT_EQ(*out, 1);  // the timer won, an hour later
}

TEST(MockDesktop, DesktopStateFollowsTheInsertionWriter) {
  MockDesktop desktop;
  EXPECT_TRUE(desktop.accepts_insertion());
  auto state = desktop.watch_state();
  desktop.insertion().set(false);
  EXPECT_FALSE(desktop.accepts_insertion());
  EXPECT_TRUE(state.has_changed());
  EXPECT_FALSE(state.get());
}

TEST(MockDesktop, DescribesItsTwelveFields) {
  MockDesktop desktop;
  EXPECT_EQ(desktop.describe(),
            "MockDesktop { drawings: 0, programs: 0, failures: 0, crossings: 0, notifications: 0, "
            "update_notifications: None, notify_error: None, capture: Running, suppressed: false, "
            "own_displays: System, plans_refused: false, insertion: true }");
  desktop.show_update_notifications();
  desktop.set_notify_error("no \"toasts\"");
  desktop.set_capture_mode(MockCaptureMode::NoAccessibility);
  EXPECT_THAT(desktop.describe(),
              testing::HasSubstr("update_notifications: Some(0), notify_error: Some(\"no "
                                 "\\\"toasts\\\"\"), capture: NoAccessibility"));
  EXPECT_EQ(desktop.as_mock(), &desktop);
}

}  // namespace
}  // namespace quillmere::platform
