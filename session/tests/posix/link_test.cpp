#include "quillmere/session/link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <list>
#include <thread>
#include <vector>

#include "quillmere/base/log.hpp"
#include "quillmere/session/testing/pipe_helper.hpp"

namespace quillmere::session {
namespace {

using namespace std::chrono_literals;
using testing::PipeHelper;

constexpr auto long_wait = std::chrono::seconds(30);

// A request sent from its own thread, as the Node's tasks send them.
std::future<LinkResult<SessionReply>> send(SessionLink& link, SessionRequest request,
                                           std::chrono::nanoseconds timeout = long_wait,
                                           std::optional<std::uint64_t> generation = {}) {
  return std::async(std::launch::async,
                    [&link, request = std::move(request), timeout, generation]() mutable {
                      return link.request(generation, std::move(request), timeout);
                    });
}

SessionReply done() { return reply::Done{{}}; }

// Each test's link is detached before its helpers close, so that no reader of one test logs a
// disconnect into the next.
class SessionLinkTest : public ::testing::Test {
 protected:
  void TearDown() override { link_.detach(); }

  // A new helper, attached as the link's next generation.
  PipeHelper& attach_helper() {
    PipeHelper& helper = helpers_.emplace_back();
    link_.spawn_reply_reader(helper.take_from_helper(), helper.take_to_helper());
    return helper;
  }

  SessionLink link_;

 private:
  std::list<PipeHelper> helpers_;
};

// Waits a little for a condition that another thread makes true.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST_F(SessionLinkTest, RequestIdsRiseFromOneAcrossHelpers) {
  EXPECT_EQ(link_.attachment(), (SessionLink::Attachment{0, false}));
  PipeHelper& first = attach_helper();
  EXPECT_EQ(link_.attachment(), (SessionLink::Attachment{1, true}));

  auto a = send(link_, request::LayoutSwitch{});
  auto got = first.next_request();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (RequestEnvelope{1, request::LayoutSwitch{}}));
  ASSERT_TRUE(first.reply(1, done()));
  EXPECT_EQ(a.get(), done());

  // A notification carries id 0 and takes no id.
  EXPECT_TRUE(link_.notify(request::SetCursorVisible{false}));
  EXPECT_EQ(first.next_request(), (RequestEnvelope{0, request::SetCursorVisible{false}}));

  PipeHelper& second = attach_helper();
  EXPECT_TRUE(first.request_pipe_closed());
  auto b = send(link_, request::ClipboardRead{});
  EXPECT_EQ(second.next_request(), (RequestEnvelope{2, request::ClipboardRead{}}));
  ASSERT_TRUE(second.reply(2, reply::Clipboard{}));
  EXPECT_EQ(b.get(), SessionReply(reply::Clipboard{}));

  // A stale expected generation sends nothing and takes no id.
  EXPECT_EQ(link_.request(1, request::CaptureStart{}, long_wait),
            std::unexpected(std::string("the session desktop changed")));

  // Detached: the request fails at once, yet its id is used up.
  link_.detach();
  EXPECT_EQ(link_.request(std::nullopt, request::LayoutSwitch{}, long_wait),
            std::unexpected(std::string("no session desktop is attached")));
  EXPECT_FALSE(link_.notify(request::SetCursorVisible{true}));
  PipeHelper& third = attach_helper();
  auto c = send(link_, request::CaptureStart{}, long_wait, 3);
  EXPECT_EQ(third.next_request(), (RequestEnvelope{4, request::CaptureStart{}}));
  ASSERT_TRUE(third.reply(4, done()));
  EXPECT_EQ(c.get(), done());
}

TEST_F(SessionLinkTest, RepliesFindTheirRequestsInAnyOrder) {
  PipeHelper& helper = attach_helper();
  auto a = send(link_, request::ClipboardChangeCount{});
  const auto first = helper.next_request();
  auto b = send(link_, request::CursorPosition{});
  const auto second = helper.next_request();
  ASSERT_TRUE(first && second);
  // An unknown id and an event with a non-zero id disturb nothing.
  ASSERT_TRUE(helper.reply(99, done()));
  ASSERT_TRUE(helper.reply(second->id, reply::Event{event::AcceptsInsertion{true}}));
  ASSERT_TRUE(helper.reply(second->id, reply::Cursor{domain::Point{1, 2}}));
  ASSERT_TRUE(helper.reply(first->id, reply::ChangeCount{7}));
  EXPECT_EQ(a.get(), SessionReply(reply::ChangeCount{7}));
  EXPECT_EQ(b.get(), SessionReply(reply::Cursor{domain::Point{1, 2}}));
  EXPECT_TRUE(link_.accepts_insertion());
}

TEST_F(SessionLinkTest, LateReplyIsDroppedAndTheNextRequestWorks) {
  PipeHelper& helper = attach_helper();
  auto slow = send(link_, request::Displays{"node"}, 100ms);
  const auto asked = helper.next_request();
  ASSERT_TRUE(asked);
  EXPECT_EQ(slow.get(), std::unexpected(std::string("the session desktop did not answer")));
  ASSERT_TRUE(helper.reply(asked->id, reply::Screens{std::vector<domain::Screen>{}}));

  auto next = send(link_, request::Displays{"node"});
  const auto again = helper.next_request();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, asked->id + 1);
  ASSERT_TRUE(helper.reply(again->id, reply::Screens{std::unexpected("no displays")}));
  EXPECT_EQ(next.get(), SessionReply(reply::Screens{std::unexpected("no displays")}));
  EXPECT_TRUE(link_.attached());
}

TEST_F(SessionLinkTest, DetachWakesEveryWaiterAtOnce) {
  auto [events, received] = base::async::channel<LinkEvent>();
  link_.attach(std::move(events));
  PipeHelper& helper = attach_helper();
  ASSERT_TRUE(helper.push(event::AcceptsInsertion{true}));
  ASSERT_TRUE(eventually([&] { return link_.accepts_insertion(); }));
  auto insertion = link_.watch_insertion();

  std::vector<std::future<LinkResult<SessionReply>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(send(link_, request::InjectKey{4, true}));
    ASSERT_TRUE(helper.next_request());
  }
  const auto before = std::chrono::steady_clock::now();
  link_.detach();
  for (auto& w : waiting) {
    EXPECT_EQ(w.get(), std::unexpected(std::string("the session desktop went away")));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(link_.attached());
  EXPECT_TRUE(helper.request_pipe_closed());
  EXPECT_FALSE(link_.accepts_insertion());
  EXPECT_TRUE(insertion.has_changed());
  (void)insertion.get();
  EXPECT_EQ(received.try_recv(), LinkEvent(link_event::Detached{}));

  // A second detach changes nothing and wakes nobody.
  link_.detach();
  EXPECT_FALSE(insertion.has_changed());
  EXPECT_FALSE(received.try_recv());
}

TEST_F(SessionLinkTest, EventsOfTheCurrentHelperReachTheirConsumers) {
  auto [events, received] = base::async::channel<LinkEvent>();
  link_.attach(std::move(events));
  auto displays = link_.watch_displays_changed();
  PipeHelper& helper = attach_helper();
  EXPECT_TRUE(displays.has_changed());  // each attached helper's displays are read anew
  (void)displays.get();

  const platform::CaptureState lost{platform::Accessibility::Missing, "hooks refused"};
  const platform::captured::Key key{4, true, 1};
  ASSERT_TRUE(helper.push(event::Input{{1'000, key}}));
  // An age longer than the clock has run dates the input now.
  ASSERT_TRUE(helper.push(event::Input{{std::numeric_limits<std::uint64_t>::max(), key}}));
  ASSERT_TRUE(helper.push(event::CaptureLost{lost}));
  ASSERT_TRUE(helper.push(event::PortalFailed{{"spiral", 3, "bad program"}}));
  ASSERT_TRUE(helper.push(event::DisplaysChanged{}));
  ASSERT_TRUE(eventually([&] { return displays.has_changed(); }));

  const auto now = base::clock::Clock::now();
  auto first = received.try_recv();
  ASSERT_TRUE(first);
  const auto& input = std::get<link_event::Input>(*first);
  EXPECT_EQ(input.generation, 1u);
  EXPECT_EQ(input.input.event, platform::CapturedEvent(key));
  EXPECT_LE(input.input.at, now - 1ms);
  auto second = received.try_recv();
  ASSERT_TRUE(second);
  EXPECT_GT(std::get<link_event::Input>(*second).input.at, now - 10s);
  EXPECT_EQ(received.try_recv(), LinkEvent(link_event::CaptureLost{lost, 1}));
  EXPECT_EQ(link_.take_failures(), (std::vector<PortalFailure>{{"spiral", 3, "bad program"}}));
  EXPECT_TRUE(link_.take_failures().empty());
}

// A helper that was replaced: its pending request failed, and what it sends later, even its end,
// reaches nobody and is not logged.
TEST_F(SessionLinkTest, AnOldGenerationsReaderIsSilent) {
  base::log::TestSink logs;
  auto [events, received] = base::async::channel<LinkEvent>();
  link_.attach(std::move(events));
  PipeHelper& old = attach_helper();
  auto pending = send(link_, request::CaptureGrab{});
  const auto asked = old.next_request();
  ASSERT_TRUE(asked);

  PipeHelper& current = attach_helper();
  EXPECT_EQ(pending.get(), std::unexpected(std::string("the session desktop went away")));
  EXPECT_EQ(received.try_recv(), LinkEvent(link_event::Detached{}));

  old.reply(asked->id, reply::Grabbed{true});
  old.push(event::CaptureReleased{});
  old.push(event::AcceptsInsertion{true});
  old.close_output();
  ASSERT_TRUE(current.push(event::CaptureReleased{}));
  ASSERT_TRUE(eventually([&] { return received.size() > 0; }));
  EXPECT_EQ(received.try_recv(), LinkEvent(link_event::CaptureReleased{2}));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(received.try_recv());
  EXPECT_FALSE(link_.accepts_insertion());
  EXPECT_TRUE(link_.attached());
  EXPECT_FALSE(logs.contains(base::log::Level::Info, link_texts::log_target));

  // The current helper's end is logged and clears the link_.
  current.close_output();
  ASSERT_TRUE(eventually([&] { return !link_.attached(); }));
  EXPECT_TRUE(logs.contains(base::log::Level::Info, link_texts::log_target,
                            "session desktop disconnected"));
  EXPECT_EQ(received.try_recv(), LinkEvent(link_event::Detached{}));
}

// A message over the frame limit fails alone: the caller gets "session desktop frame too large",
// the link stays attached, a request already waiting still gets its reply, and the next works.
TEST_F(SessionLinkTest, AnOversizedMessageFailsAloneAndKeepsTheLink) {
  PipeHelper& helper = attach_helper();
  auto waiting = send(link_, request::ClipboardChangeCount{});
  const auto asked = helper.next_request();
  ASSERT_TRUE(asked);

  const request::ClipboardWrite image{domain::ClipboardCopy{
      {domain::ClipboardPng{std::vector<std::uint8_t>(link::max_frame_bytes, 0x55)}}, false}};
  EXPECT_EQ(link_.request(std::nullopt, image, long_wait),
            std::unexpected(std::string("session desktop frame too large")));
  EXPECT_FALSE(link_.notify(image));
  EXPECT_TRUE(link_.attached());

  ASSERT_TRUE(helper.reply(asked->id, reply::ChangeCount{3}));
  EXPECT_EQ(waiting.get(), SessionReply(reply::ChangeCount{3}));
  auto next = send(link_, request::ClipboardClear{});
  const auto again = helper.next_request();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request, SessionRequest(request::ClipboardClear{}));
  ASSERT_TRUE(helper.reply(again->id, done()));
  EXPECT_EQ(next.get(), done());
}

// A write that fails on the pipe itself clears the link_.
TEST_F(SessionLinkTest, ABrokenPipeClearsTheLink) {
  auto helper = std::make_unique<PipeHelper>();
  link_.spawn_reply_reader(helper->take_from_helper(), helper->take_to_helper());
  helper.reset();  // both of the helper's ends close
  const auto failed = link_.request(std::nullopt, request::LayoutSwitch{}, long_wait);
  ASSERT_FALSE(failed);
  // The reader may see the end of the pipe first; either way the link is cleared.
  EXPECT_TRUE(failed.error().starts_with("could not reach the session desktop: ") ||
              failed.error() == "the session desktop went away" ||
              failed.error() == "no session desktop is attached")
      << failed.error();
  EXPECT_TRUE(eventually([&] { return !link_.attached(); }));
  EXPECT_EQ(link_.debug(), "SessionLink { attached: false }");
}

}  // namespace
}  // namespace quillmere::session
