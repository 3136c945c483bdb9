// The session helper's serve loop, driven over real pipes from this process: what it writes
// first, which requests it answers, the capture requests before and after a start, replies too
// large for a frame, the slow-request warning and its end when the service closes the link.

#include "quillmere/session/serve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/mock_desktop.hpp"
#include "quillmere/session/helper_desktop.hpp"
#include "quillmere/session/pipe_stream.hpp"

namespace quillmere::session {
namespace {

using namespace std::chrono_literals;

// A display reader whose list is as large as the test wants.
class ManyScreens final : public platform::Displays {
 public:
  explicit ManyScreens(std::size_t count) : count_(count) {}
  std::string describe() const override { return "ManyScreens"; }
  platform::Outcome<std::vector<domain::Screen>> read(std::string_view node_id) override {
    std::vector<domain::Screen> screens(count_,
                                        domain::Screen::new_assumed(std::string(node_id), 0, 0));
    for (std::size_t i = 0; i < screens.size(); ++i)
      screens[i].id = std::string(200, 'x') + std::to_string(i);
    return screens;
  }
  platform::Outcome<std::optional<platform::DisplayChanges>> watch() override {
    return std::nullopt;
  }
  platform::Outcome<> apply(std::string_view, const platform::DisplayPlacement&) override {
    return {};
  }

 private:
  std::size_t count_;
};

// The helper's desktop: the scripted in-memory desktop, with the parts it handed the helper kept
// for the test, displays when asked, and key insertions as slow as asked.
class KeptDesktop final : public platform::Desktop {
 public:
  explicit KeptDesktop(std::vector<platform::CapturedEvent> script = {})
      : inner(in_memory_helper_desktop(std::move(script))) {}

  std::string describe() const override { return inner->describe(); }
  platform::Outcome<platform::DesktopParts> start() override {
    auto parts = inner->start();
    if (!parts) return parts;
    parts->displays = displays;
    started = *parts;
    return parts;
  }
  platform::Capture capture() override { return inner->capture(); }
  platform::MockDesktop* as_mock() override { return inner->as_mock(); }
  bool accepts_insertion() const override { return inner->accepts_insertion(); }
  base::async::WatchReceiver<bool> watch_state() const override { return inner->watch_state(); }
  platform::Outcome<> notify_join(const platform::JoinNotice& n) override {
    return inner->notify_join(n);
  }
  platform::Outcome<> notify_update(const platform::UpdateNotice& n) override {
    return inner->notify_update(n);
  }

  std::shared_ptr<platform::Desktop> inner;
  std::shared_ptr<platform::Displays> displays;
  std::optional<platform::DesktopParts> started;
};

// The helper on a thread of its own, its standard input and output two pipes held here.
class Helper {
 public:
  explicit Helper(std::shared_ptr<KeptDesktop> desktop) : desktop_(std::move(desktop)) {
    int requests[2];
    int replies[2];
    EXPECT_EQ(::pipe(requests), 0);
    EXPECT_EQ(::pipe(replies), 0);
    to_helper_ = link::pipe_output(requests[1]);
    from_helper_ = link::pipe_input(replies[0]);
    auto helper_in = std::shared_ptr<link::ByteInput>(link::pipe_input(requests[0]));
    auto helper_out = link::pipe_output(replies[1]);
    thread_ = std::thread([this, helper_in, out = std::move(helper_out)]() mutable {
      result_ = serve::run_session_helper(desktop_, *helper_in, std::move(out));
    });
  }
  ~Helper() {
    close();
    if (thread_.joinable()) thread_.join();
  }

  void send(std::uint64_t id, SessionRequest request) {
    ASSERT_TRUE(link::write_service_frame(*to_helper_, RequestEnvelope{id, std::move(request)}));
  }
  ReplyEnvelope next() {
    auto read = link::read_helper_frame(*from_helper_);
    EXPECT_TRUE(read) << read.error().text();
    return read ? *read : ReplyEnvelope{};
  }
  // The next reply that is not an event.
  ReplyEnvelope next_reply() {
    while (true) {
      ReplyEnvelope got = next();
      if (!std::holds_alternative<reply::Event>(got.reply)) return got;
    }
  }
  // Ends the helper by closing its standard input; its result.
  link::IoResult<> finish() {
    close();
    thread_.join();
    return result_;
  }

 private:
  void close() { to_helper_.reset(); }

  std::shared_ptr<KeptDesktop> desktop_;
  std::unique_ptr<link::ByteOutput> to_helper_;
  std::unique_ptr<link::ByteInput> from_helper_;
  std::thread thread_;
  link::IoResult<> result_;
};

SessionReply event_of(SessionEvent event) { return reply::Event{std::move(event)}; }

TEST(SessionHelper, AnswersWhatWantsAnAnswerInOrder) {
  auto desktop = std::make_shared<KeptDesktop>();
  Helper helper(desktop);
  // The first frame, before any request is read.
  EXPECT_EQ(helper.next(), (ReplyEnvelope{0, event_of(event::AcceptsInsertion{true})}));

  // Never answered, whatever the id; then a request with id 0 is carried out, its reply dropped.
  helper.send(7, request::SetCursorVisible{false});
  helper.send(8, request::Draw{});
  helper.send(9, request::Program{});
  helper.send(10, request::Crossings{});
  helper.send(0, request::InjectKey{4, true});
  helper.send(5, request::LayoutSwitch{});
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{5, reply::Done{{}}}));
  EXPECT_EQ(desktop->started->input->inserted_keys(),
            (std::vector<platform::KeyInsertion>{{4, true}}));
  EXPECT_TRUE(desktop->started->input->has_focus());  // switch_layout acts only with Focus

  // Update notices are answered by their own thread, also for id 0; the in-memory desktop
  // refuses them until they are shown.
  helper.send(0, request::NotifyUpdate{{"9.9.9"}});
  EXPECT_EQ(helper.next_reply(),
            (ReplyEnvelope{
                0, reply::Done{std::unexpected(std::string(platform::texts::no_notifications))}}));

  helper.send(11, request::Displays{"n1"});
  EXPECT_EQ(helper.next_reply(),
            (ReplyEnvelope{
                11, reply::Screens{std::unexpected(std::string(serve::cannot_read_displays))}}));
  helper.send(12, request::MoveScreen{"n1", {}});
  EXPECT_EQ(helper.next_reply(),
            (ReplyEnvelope{
                12, reply::Done{std::unexpected(std::string(serve::cannot_arrange_displays))}}));
  EXPECT_TRUE(helper.finish());  // the service closed the link
}

TEST(SessionHelper, CaptureRequestsBeforeAndAfterTheStart) {
  auto desktop = std::make_shared<KeptDesktop>(
      std::vector<platform::CapturedEvent>{platform::captured::Key{4, true, 0}});
  Helper helper(desktop);
  (void)helper.next();  // AcceptsInsertion

  const platform::ReleasePlace place{domain::Screen::new_assumed("n1", 0, 0), 1, 2};
  helper.send(1, request::CaptureGrab{});
  helper.send(2, request::CaptureSuppress{true});
  helper.send(3, request::CaptureOwnDisplays{OwnDisplaysMode::held()});
  helper.send(4, request::CaptureRelease{});
  helper.send(5, request::CaptureRelease{place});
  helper.send(6, request::CursorPosition{});
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{1, reply::Grabbed{false}}));
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{2, reply::Grabbed{false}}));
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{3, reply::Grabbed{false}}));
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{4, reply::Released{true}}));
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{5, reply::Released{false}}));
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{6, reply::Cursor{std::nullopt}}));

  // The start answers with the in-memory capture's state; the scripted key follows as an event.
  helper.send(7, request::CaptureStart{});
  bool started = false;
  std::optional<WireInput> input;
  while (!started || !input) {
    ReplyEnvelope got = helper.next();
    if (const auto* e = std::get_if<reply::Event>(&got.reply)) {
      ASSERT_EQ(got.id, 0u);
      const auto* in = std::get_if<event::Input>(&e->event);
      ASSERT_NE(in, nullptr) << debug_text(got.reply);
      input = in->input;
    } else {
      EXPECT_EQ(
          got,
          (ReplyEnvelope{
              7, reply::CaptureStarted{
                     platform::mock_capture_state(platform::MockCaptureMode::Running), false}}));
      started = true;
    }
  }
  EXPECT_EQ(input->event, platform::CapturedEvent(platform::captured::Key{4, true, 0}));
  EXPECT_LT(input->age_us, 10'000'000u);

  helper.send(8, request::CaptureGrab{});
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{8, reply::Grabbed{true}}));
  helper.send(9, request::CaptureSuppress{true});
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{9, reply::Grabbed{true}}));
  EXPECT_TRUE(desktop->as_mock()->suppressed());
  EXPECT_TRUE(helper.finish());
}

// A reply too large for one frame fails only its own request, and the helper goes on; clipboard
// content is trimmed before it is encoded.
TEST(SessionHelper, OversizedRepliesFailTheirRequestOnly) {
  auto desktop = std::make_shared<KeptDesktop>();
  desktop->displays = std::make_shared<ManyScreens>(40'000);
  Helper helper(desktop);
  (void)helper.next();

  helper.send(1, request::Displays{"n1"});
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{1, reply::Screens{std::unexpected(std::string(
                                                       "session desktop frame too large"))}}));

  // An image larger than a frame is left out, the text stays.
  const domain::ClipboardCopy big{
      {domain::ClipboardText{"hello"},
       domain::ClipboardPng{std::vector<std::uint8_t>(link::max_frame_bytes, 1)}},
      false};
  ASSERT_TRUE(desktop->started->clipboard->write(big));
  helper.send(2, request::ClipboardRead{});
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{2, reply::Clipboard{domain::ClipboardCopy{
                                                       {domain::ClipboardText{"hello"}}, false}}}));
  // Text alone too large: no content.
  ASSERT_TRUE(desktop->started->clipboard->write(domain::ClipboardCopy{
      {domain::ClipboardText{std::string(link::max_frame_bytes, 'a')}}, false}));
  helper.send(3, request::ClipboardRead{});
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{3, reply::Clipboard{std::nullopt}}));

  helper.send(4, request::InjectKey{5, true});
  EXPECT_EQ(helper.next_reply(), (ReplyEnvelope{4, reply::Done{{}}}));
  EXPECT_TRUE(helper.finish());
}

TEST(SessionHelper, ABrokenRequestStreamEndsTheHelperWithItsFailure) {
  auto desktop = std::make_shared<KeptDesktop>();
  int requests[2];
  int replies[2];
  ASSERT_EQ(::pipe(requests), 0);
  ASSERT_EQ(::pipe(replies), 0);
  const std::uint8_t too_long[4] = {0x01, 0x00, 0x40, 0x00};  // 4,194,305
  ASSERT_EQ(::write(requests[1], too_long, sizeof too_long), 4);
  auto in = link::pipe_input(requests[0]);
  auto result = serve::run_session_helper(desktop, *in, link::pipe_output(replies[1]));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "session desktop frame too large");
  ::close(requests[1]);
  ::close(replies[0]);
}

TEST(SessionHelper, SlowRequests) {
  struct Case {
    base::clock::Duration took;
    bool slow;
  };
  for (const Case& c : {Case{20ms, false}, Case{20ms + 1ns, true}, Case{21ms, true},
                        Case{1500ms, true}, Case{0ns, false}})
    EXPECT_EQ(serve::is_slow(c.took), c.slow) << c.took.count();
}

TEST(SessionHelper, TooLargeReplyForms) {
  const std::string text = "session desktop frame too large";
  EXPECT_EQ(serve::too_large_reply(reply::Clipboard{domain::ClipboardCopy{}}, text),
            SessionReply(reply::Clipboard{std::nullopt}));
  EXPECT_EQ(serve::too_large_reply(reply::Screens{std::vector<domain::Screen>{}}, text),
            SessionReply(reply::Screens{std::unexpected(text)}));
  EXPECT_EQ(serve::too_large_reply(reply::Done{{}}, text),
            SessionReply(reply::Done{std::unexpected(text)}));
}

TEST(SessionHelper, ScriptedKeys) {
  EXPECT_EQ(scripted_keys("4:1,4:0"),
            (std::vector<platform::CapturedEvent>{platform::captured::Key{4, true, 0},
                                                  platform::captured::Key{4, false, 0}}));
  EXPECT_EQ(scripted_keys(""), std::vector<platform::CapturedEvent>{});
  for (std::string_view bad : {"4", "4:2", ":1", "x:1", "4:1,", "70000:1"})
    EXPECT_EQ(scripted_keys(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace quillmere::session
