// Tests of the crossing preview's publisher: spacing, renewal and one request at a time.

#include "quillmere/configurator_kit/crossing_preview.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
namespace clock = base::clock;

Screen screen(const char* id, const char* node, double x) {
  Screen s;
  s.id = id;
  s.node_id = node;
  s.x = x;
  s.width = 500;
  s.height = 300;
  return s;
}

CrossingPreviewRequest request(const char* id, double x = 0, std::uint64_t revision = 3) {
  return {id, revision, {screen("a", "n1", x), screen("b", "n2", 600)}};
}

// A sender that answers at once and records when and what it was given.
struct Recorder {
  struct Sent {
    clock::Duration at;
    std::optional<CrossingPreviewRequest> preview;
  };
  std::vector<Sent> sent;
  // Thrown by the next sends, in order; empty: none.
  std::vector<std::exception_ptr> throws;

  CrossingPreviewSender sender() {
    return [this](std::optional<CrossingPreviewRequest> p) { return send(this, std::move(p)); };
  }
  static asio::awaitable<std::optional<IpcFailure>> send(Recorder* self,
                                                         std::optional<CrossingPreviewRequest> p) {
    self->sent.push_back({clock::Clock::now() - clock::VirtualTime::origin, std::move(p)});
    if (!self->throws.empty()) {
      auto e = self->throws.front();
      self->throws.erase(self->throws.begin());
      if (e) std::rethrow_exception(e);
    }
    co_return IpcFailure{"not_connected", "ignored"};
  }
};

struct PublisherTest : ::testing::Test {
  clock::VirtualTime vt;
  asio::io_context io;
  Recorder recorder;
  std::optional<CrossingPreviewPublisher> publisher;

  PublisherTest() { publisher.emplace(io.get_executor(), recorder.sender()); }
  ~PublisherTest() override {
    publisher.reset();
    clock::run_ready(io);
  }
  void advance(clock::Duration d) { clock::advance(io, d); }
};

TEST_F(PublisherTest, NoneFirstSendsNothingAndAnEqualRequestSchedulesNothing) {
  publisher->show(std::nullopt);
  advance(2s);
  EXPECT_TRUE(recorder.sent.empty());

  publisher->show(request("a"));
  clock::run_ready(io);
  ASSERT_EQ(recorder.sent.size(), 1u);  // the first after a quiet period goes at once
  EXPECT_EQ(recorder.sent[0].at, 2s);
  EXPECT_EQ(recorder.sent[0].preview->screen, "a");
  // A request equal to the wanted one, built anew, is no change.
  publisher->show(request("a"));
  advance(499ms);
  EXPECT_EQ(recorder.sent.size(), 1u);
}

TEST_F(PublisherTest, ABurstGoesOutOncePerSpacingCarryingTheLatest) {
  publisher->show(request("a", 0));
  clock::run_ready(io);
  advance(5ms);
  publisher->show(request("a", 10));
  advance(10ms);
  publisher->show(request("a", 20));
  advance(100ms);
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1].at, 50ms);
  EXPECT_EQ(recorder.sent[1].preview->screens[0].x, 20);

  // A drag at 120 Hz for 2 s: one send per 50 ms at most, the last position always sent.
  recorder.sent.clear();
  for (int i = 1; i <= 240; ++i) {
    publisher->show(request("a", 100 + i));
    advance(std::chrono::microseconds(8333));
  }
  advance(100ms);
  EXPECT_LE(recorder.sent.size(), 41u);
  EXPECT_GE(recorder.sent.size(), 39u);
  EXPECT_EQ(recorder.sent.back().preview->screens[0].x, 340);
  for (std::size_t i = 1; i < recorder.sent.size(); ++i) {
    EXPECT_GE(recorder.sent[i].at - recorder.sent[i - 1].at, 50ms);
  }
}

TEST_F(PublisherTest, AStandingPreviewIsRenewedAndNoneStopsIt) {
  publisher->show(request("a"));
  clock::run_ready(io);
  advance(1600ms);
  ASSERT_EQ(recorder.sent.size(), 4u);  // at 0, 500, 1000 and 1500 ms
  EXPECT_EQ(recorder.sent[3].at, 1500ms);
  EXPECT_EQ(recorder.sent[3].preview->screen, "a");

  publisher->show(std::nullopt);  // 100 ms after the last renewal: 50 ms spacing is over
  clock::run_ready(io);
  ASSERT_EQ(recorder.sent.size(), 5u);
  EXPECT_FALSE(recorder.sent[4].preview.has_value());
  advance(3s);
  EXPECT_EQ(recorder.sent.size(), 5u);
}

TEST_F(PublisherTest, AfterDisposeNothingIsSent) {
  publisher->show(request("a"));
  clock::run_ready(io);
  publisher->show(request("b"));  // waits for the spacing
  publisher->dispose();
  publisher->show(request("c"));
  advance(2s);
  ASSERT_EQ(recorder.sent.size(), 1u);
  EXPECT_EQ(recorder.sent[0].preview->screen, "a");
}

TEST_F(PublisherTest, SenderFailures) {
  // A returned failure and a thrown I/O error skip the entry; the next ones still go.
  recorder.throws = {
      std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::broken_pipe)))};
  publisher->show(request("a"));
  clock::run_ready(io);
  advance(60ms);
  publisher->show(request("b"));
  clock::run_ready(io);
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1].preview->screen, "b");

  // Any other error ends the sender loop: later entries stay unsent.
  recorder.throws = {std::make_exception_ptr(std::logic_error("bug"))};
  advance(60ms);
  publisher->show(request("c"));
  clock::run_ready(io);
  ASSERT_EQ(recorder.sent.size(), 3u);
  advance(2s);
  EXPECT_EQ(recorder.sent.size(), 3u);
}

TEST(CrossingPreviews, SameScreenAndDrawn) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Screen a = screen("a", "n1", nan);
  Screen b = a;
  EXPECT_TRUE(CrossingPreviews::same_screen(a, b));  // a NaN equals a NaN
  b.system = SystemDisplay{DesktopRect{0, 0, 1920, 1080}, {{"m", "Dell"}}, true};
  EXPECT_FALSE(CrossingPreviews::same_screen(a, b));
  a.system = SystemDisplay{DesktopRect{0, 0, 1920, 1080}, {{"m", "Dell"}}, true};
  EXPECT_TRUE(CrossingPreviews::same_screen(a, b));  // members by value, not by list identity
  a.system->primary = false;
  EXPECT_FALSE(CrossingPreviews::same_screen(a, b));
  EXPECT_FALSE(CrossingPreviews::same(request("a", 0, 3), request("a", 0, 4)));
  EXPECT_FALSE(CrossingPreviews::same(request("a"), std::nullopt));
  EXPECT_TRUE(CrossingPreviews::same(std::nullopt, std::nullopt));

  Screen gone = screen("c", "n1", 1200);
  ConfiguratorTopology t{9, SharedList<ConfiguratorScreen>(std::vector<ConfiguratorScreen>{
                                {screen("a", "n1", 0), true}, {gone, false}})};
  ArrangementLayout layout(t, std::nullopt, std::nullopt);
  const ArrangementSelection sel_a{"a", "n1"};
  auto drawn = CrossingPreviews::drawn(sel_a, &layout, true);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->screen, "a");
  EXPECT_EQ(drawn->revision, 9u);
  EXPECT_EQ(drawn->screens.size(), 1u);
  EXPECT_FALSE(CrossingPreviews::drawn(sel_a, &layout, false));  // hidden page or closing
  EXPECT_FALSE(CrossingPreviews::drawn(ArrangementSelection{"c", "n1"}, &layout, true));
  EXPECT_FALSE(CrossingPreviews::drawn(ArrangementSelection{{}, "n1"}, &layout, true));
  EXPECT_FALSE(CrossingPreviews::drawn(std::nullopt, &layout, true));
  EXPECT_FALSE(CrossingPreviews::drawn(sel_a, nullptr, true));
}

TEST(CrossingPreviewPublisherThread, SendsFromItsOwnThread) {
  std::mutex m;
  std::vector<std::string> got;
  std::thread::id caller = std::this_thread::get_id();
  bool other_thread = false;
  {
    CrossingPreviewPublisher p(
        [&](std::optional<CrossingPreviewRequest> r) -> asio::awaitable<std::optional<IpcFailure>> {
          std::lock_guard g(m);
          got.push_back(r ? r->screen : "none");
          other_thread = std::this_thread::get_id() != caller;
          co_return std::nullopt;
        });
    p.show(request("a"));
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard g(m);
        if (!got.empty()) break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "a");
  EXPECT_TRUE(other_thread);
}

}  // namespace
}  // namespace quillmere::configurator_kit
