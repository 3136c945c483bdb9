// The remote desktop and the capture relay over a real link to a helper played by the test.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "posix/fake_helper.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/session/remote_capture.hpp"
#include "quillmere/session/remote_desktop.hpp"

namespace quillmere::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelper;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  std::future<T> done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  while (done.wait_for(0s) != std::future_status::ready) io.run_for(5ms);
  return done.get();
}

std::optional<SessionReply> silent(const SessionRequest&) { return std::nullopt; }

// Polls the condition every millisecond, for up to 5 s of real time.
bool testing_wait(const std::function<bool()>& holds) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

PortalProgram program(std::uint64_t revision) {
  PortalProgram p;
  p.key = "spiral";
  p.revision = revision;
  return p;
}

std::string kind_of(const RequestEnvelope& envelope) {
  return std::string(kind_name(envelope.request));
}

TEST(RemoteDesktop, WithoutAHelper) {
  SessionLink link;
  RemoteDesktop desktop(link, platform::Accessibility::NotRequired);
  auto parts = desktop.start();
  ASSERT_TRUE(parts);
  ASSERT_TRUE(parts->input && parts->clipboard && parts->portal_output && parts->displays);
  EXPECT_TRUE(parts->pushes_display_changes);
  EXPECT_EQ(desktop.as_mock(), nullptr);
  EXPECT_FALSE(desktop.accepts_insertion());
  EXPECT_EQ(parts->input->inject_key(4, true),
            platform::Outcome<>(std::unexpected(std::string("no session desktop is attached"))));
  EXPECT_FALSE(parts->input->cross_screen_edge(domain::Screen::new_assumed("n", 0, 0), 1, 2, 3, 4));
  EXPECT_EQ(parts->clipboard->change_count(), std::nullopt);
  EXPECT_EQ(parts->input->current_screen(), "");
  parts->input->enter_screen("a", 1, 2);
  parts->input->enter_screen("b", 3, 4);
  EXPECT_EQ(parts->input->entered_screens(),
            (std::vector<platform::EnteredScreen>{{"a", 1, 2}, {"b", 3, 4}}));
  EXPECT_EQ(parts->input->current_screen(), "b");
  // The session desktop's display changes come through the link: no watcher of its own.
  auto watched = parts->displays->watch();
  ASSERT_TRUE(watched);
  EXPECT_EQ(*watched, std::nullopt);

  // Nothing is sent or remembered while no helper is there: the program goes to the next one.
  parts->portal_output->program(program(1));
  FakeHelper helper(link, silent);
  parts->input->switch_layout();  // without Focus: nothing is sent
  parts->portal_output->program(program(1));
  ASSERT_TRUE(helper.wait_for_requests(1));
  EXPECT_EQ(kind_of(helper.requests()[0]), "Program");
}

TEST(RemoteDesktop, ProgramsGoOncePerHelperAndRevision) {
  SessionLink link;
  RemotePortalOutput output(link);
  auto first = std::make_unique<FakeHelper>(link, silent);
  output.program(program(1));
  output.program(program(1));
  output.program(program(2));
  output.draw({});
  ASSERT_TRUE(first->wait_for_requests(3));
  const auto sent = first->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (RequestEnvelope{0, request::Program{program(1)}}));
  EXPECT_EQ(sent[1], (RequestEnvelope{0, request::Program{program(2)}}));
  EXPECT_EQ(kind_of(sent[2]), "Draw");

  // A new helper gets the program again the first time it is used.
  FakeHelper second(link, silent);
  output.program(program(2));
  ASSERT_TRUE(second.wait_for_requests(1));
  EXPECT_EQ(second.requests()[0], (RequestEnvelope{0, request::Program{program(2)}}));
}

TEST(RemoteDesktop, RepliesOfTheWrongKindAndHelperFailures) {
  SessionLink link;
  base::log::TestSink sink;
  FakeHelper helper(link, [](const SessionRequest& r) -> std::optional<SessionReply> {
    if (std::holds_alternative<request::InjectKey>(r)) return reply::Crossed{true};
    if (std::holds_alternative<request::Displays>(r))
      return reply::Screens{std::unexpected(std::string("read failed"))};
    return reply::Done{std::unexpected(std::string("move failed"))};
  });
  RemoteDesktop desktop(link, platform::Accessibility::NotRequired);
  auto parts = desktop.start();
  ASSERT_TRUE(parts);

  auto key = parts->input->inject_key(4, true);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(),
            platform::texts::unexpected_reply(debug_text(SessionReply(reply::Crossed{true}))));

  auto arranged = parts->displays->apply_and_read_back("n1", {});
  ASSERT_FALSE(arranged);
  EXPECT_EQ(arranged.error(), "move failed. Could not read arrangement: read failed");

  parts->input->set_focus(true);
  parts->input->switch_layout();
  const auto warned =
      sink.find(base::log::Level::Warn, remote_targets::input, "keyboard layout switch failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "move failed");

  // Every AcceptsInsertion report wakes a watcher, also one repeating the value.
  auto watching = desktop.watch_state();
  helper.push(event::AcceptsInsertion{true});
  ASSERT_TRUE(testing_wait([&] { return watching.has_changed(); }));
  EXPECT_TRUE(desktop.accepts_insertion());
  (void)watching.get();
  helper.push(event::AcceptsInsertion{true});
  EXPECT_TRUE(testing_wait([&] { return watching.has_changed(); }));
}

// ---- the capture relay

// A helper whose capture starts ready and grabs.
std::optional<SessionReply> capturing(const SessionRequest& r) {
  if (std::holds_alternative<request::CaptureStart>(r))
    return reply::CaptureStarted{{platform::Accessibility::Granted, std::nullopt}, false};
  if (std::holds_alternative<request::CaptureGrab>(r)) return reply::Grabbed{true};
  return std::nullopt;
}

SessionEvent key_event(std::uint16_t key) {
  return event::Input{WireInput{0, platform::captured::Key{key, true, 0}}};
}

TEST(RemoteCapture, StartsWhenAHelperAttachesAndFollowsItsState) {
  SessionLink link;
  base::log::TestSink sink;
  asio::io_context io;
  RemoteDesktop desktop(link, platform::Accessibility::NotRequired);
  platform::StartedCapture started = run_on(io, desktop.capture());
  EXPECT_EQ(started.state, (platform::CaptureState{platform::Accessibility::NotRequired,
                                                   std::string(capture_texts::waiting)}));
  EXPECT_TRUE(sink.contains(base::log::Level::Info, remote_targets::capture,
                            "capture starts when a session desktop attaches"));
  auto& session = *started.session;
  // Before any start: nothing is sent.
  EXPECT_FALSE(run_on(io, session.release(platform::ReleasePlace{})));
  EXPECT_TRUE(run_on(io, session.release(std::nullopt)));

  FakeHelper helper(link, capturing);
  EXPECT_TRUE(run_on(io, session.grab()));  // starts capture in the new helper first
  const auto sent = helper.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(kind_of(sent[0]), "CaptureStart");
  EXPECT_EQ(kind_of(sent[1]), "CaptureGrab");
  EXPECT_EQ(session.state().unavailable, std::nullopt);

  helper.push(key_event(4));
  auto input = run_on(io, session.next_event());
  ASSERT_TRUE(input);
  EXPECT_EQ(input->event, platform::CapturedEvent(platform::captured::Key{4, true, 0}));

  // The helper's capture stops: the events end once, with the change logged.
  helper.push(event::CaptureState{{platform::Accessibility::Granted, std::string("paused")}});
  EXPECT_EQ(run_on(io, session.next_event()), std::nullopt);
  EXPECT_TRUE(sink.contains(base::log::Level::Info, remote_targets::capture,
                            "session desktop capture changed"));
  EXPECT_FALSE(run_on(io, session.grab()));  // unavailable: nothing more is sent
  EXPECT_EQ(helper.requests().size(), 2u);
}

TEST(RemoteCapture, AReplacedHelperEndsTheEventsAndGetsANewStart) {
  SessionLink link;
  asio::io_context io;
  auto first = std::make_unique<FakeHelper>(link, capturing);
  platform::StartedCapture started =
      run_on(io, RemoteCapture::start(link, platform::Accessibility::NotRequired));
  ASSERT_EQ(started.state.unavailable, std::nullopt);
  auto& session = *started.session;

  FakeHelper second(link, capturing);
  first->push(key_event(5));  // the old helper's input is not taken
  EXPECT_EQ(run_on(io, session.next_event()), std::nullopt);
  EXPECT_EQ(session.state().unavailable, std::string(capture_texts::waiting));
  EXPECT_TRUE(run_on(io, session.grab()));
  ASSERT_TRUE(second.wait_for_requests(2));
  EXPECT_EQ(kind_of(second.requests()[0]), "CaptureStart");
}

TEST(RemoteCapture, AFailedStartWaitsBeforeTheNextTry) {
  base::clock::VirtualTime vt;  // the 2 s wait does not pass by itself
  SessionLink link;
  base::log::TestSink sink;
  asio::io_context io;
  FakeHelper helper(
      link, [](const SessionRequest&) -> std::optional<SessionReply> { return reply::Done{{}}; });
  platform::StartedCapture started =
      run_on(io, RemoteCapture::start(link, platform::Accessibility::NotRequired));
  const std::string expected = "Receive-only. " + platform::texts::unexpected_reply(
                                                      debug_text(SessionReply(reply::Done{{}})));
  EXPECT_EQ(started.state.unavailable, expected);
  EXPECT_EQ(sink.find(base::log::Level::Warn, remote_targets::capture,
                      "the session desktop cannot capture input yet")
                .size(),
            1u);
  EXPECT_FALSE(run_on(io, started.session->grab()));  // no second start within 2 s
  EXPECT_EQ(helper.requests().size(), 1u);
}

// A helper whose capture runs and answers every capture request; its Cursor replies carry a
// point while `with_point` holds.
struct CapturingHelper {
  std::shared_ptr<std::atomic<bool>> with_point = std::make_shared<std::atomic<bool>>(true);
  FakeHelper::Answer answer() const {
    return [with_point = with_point](const SessionRequest& r) -> std::optional<SessionReply> {
      if (std::holds_alternative<request::CursorPosition>(r))
        return reply::Cursor{*with_point ? std::optional<domain::Point>(domain::Point{3, 4})
                                         : std::nullopt};
      if (std::holds_alternative<request::CaptureSuppress>(r) ||
          std::holds_alternative<request::CaptureOwnDisplays>(r))
        return reply::Grabbed{true};
      return capturing(r);
    };
  }
};

TEST(RemoteCapture, WithoutAHelperNothingIsSentButSuppressIsKeptForTheStart) {
  SessionLink link;
  asio::io_context io;
  platform::StartedCapture started =
      run_on(io, RemoteCapture::start(link, platform::Accessibility::NotRequired));
  auto& session = *started.session;
  const platform::CaptureState waiting{platform::Accessibility::NotRequired,
                                       std::string(capture_texts::waiting)};
  EXPECT_EQ(session.state(), waiting);
  EXPECT_EQ(session.cursor_position(), std::nullopt);
  EXPECT_FALSE(run_on(io, session.grab()));
  EXPECT_FALSE(run_on(io, session.own_displays(domain::PointerMode::held())));
  EXPECT_FALSE(run_on(io, session.suppress(true)));
  EXPECT_FALSE(session.recovers());

  // The first request after a helper attached starts capture there, and the suppress asked for
  // before reaches it right after the start.
  CapturingHelper capture;
  FakeHelper helper(link, capture.answer());
  EXPECT_TRUE(run_on(io, session.grab()));
  const auto sent = helper.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(kind_of(sent[0]), "CaptureStart");
  EXPECT_EQ(sent[1].request, SessionRequest(request::CaptureSuppress{true}));
  EXPECT_EQ(kind_of(sent[2]), "CaptureGrab");
  EXPECT_TRUE(run_on(io, session.own_displays(domain::PointerMode::held())));
  EXPECT_EQ(helper.requests().back().request,
            SessionRequest(request::CaptureOwnDisplays{domain::PointerMode::held()}));
}

TEST(RemoteCapture, StatusAndCursorFollowTheAttachedHelper) {
  SessionLink link;
  asio::io_context io;
  CapturingHelper capture;
  auto first = std::make_unique<FakeHelper>(link, capture.answer());
  platform::StartedCapture started =
      run_on(io, RemoteCapture::start(link, platform::Accessibility::NotRequired));
  auto& session = *started.session;
  ASSERT_EQ(session.state().unavailable, std::nullopt);
  EXPECT_EQ(session.cursor_position(), (domain::Point{3, 4}));
  *capture.with_point = false;
  EXPECT_EQ(session.cursor_position(), std::nullopt);

  // A new helper on which capture has not started yet: waiting, although capture ran on the
  // previous one, and nothing is asked of it.
  FakeHelper second(link, capture.answer());
  *capture.with_point = true;
  EXPECT_EQ(session.state().unavailable, std::string(capture_texts::waiting));
  EXPECT_EQ(session.state().accessibility, platform::Accessibility::NotRequired);
  EXPECT_EQ(session.cursor_position(), std::nullopt);
  EXPECT_TRUE(second.requests().empty());
}

TEST(RemoteCapture, ARecordedReasonIsTheStatusWhicheverHelperGaveIt) {
  SessionLink link;
  asio::io_context io;
  const platform::CaptureState missing{platform::Accessibility::Missing,
                                       std::string("Receive-only. No access.")};
  auto refusing = [&](const SessionRequest& r) -> std::optional<SessionReply> {
    if (std::holds_alternative<request::CaptureStart>(r))
      return reply::CaptureStarted{missing, false};
    return reply::Cursor{domain::Point{1, 1}};
  };
  auto first = std::make_unique<FakeHelper>(link, refusing);
  platform::StartedCapture started =
      run_on(io, RemoteCapture::start(link, platform::Accessibility::NotRequired));
  auto& session = *started.session;
  EXPECT_EQ(session.state(), missing);
  EXPECT_EQ(session.cursor_position(), std::nullopt);

  FakeHelper second(link, refusing);
  EXPECT_EQ(session.state(), missing);
  EXPECT_EQ(session.cursor_position(), std::nullopt);
  // Without a helper the reason no longer counts.
  second.close_output();
  ASSERT_TRUE(testing_wait([&] { return !link.attached(); }));
  EXPECT_EQ(session.state().unavailable, std::string(capture_texts::waiting));
  first.reset();
}

}  // namespace
}  // namespace quillmere::session
