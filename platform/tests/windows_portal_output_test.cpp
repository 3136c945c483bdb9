#include "quillmere/platform/windows_portal_output.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/renderer/layer_fixtures.hpp"
#include "quillmere/renderer/recording_device.hpp"

namespace quillmere::platform {
namespace {

using namespace std::chrono_literals;

PortalProgram program(std::string key, std::uint64_t revision, std::size_t bytes = 1) {
  return PortalProgram{std::move(key), revision, {std::vector<std::uint8_t>(bytes, 'x')}, {}};
}

struct Supervised : ::testing::Test {
  std::shared_ptr<PortalQueue> queue = std::make_shared<PortalQueue>(supervisor_queue_capacity);
  std::shared_ptr<FailureList> failures = std::make_shared<FailureList>();
  WindowsPortalOutput output{std::make_shared<SupervisorHandle>(queue, failures)};

  std::vector<PortalMessage> drain() {
    std::vector<PortalMessage> out;
    while (auto m = queue->take(0ms).message) out.push_back(std::move(*m));
    return out;
  }
};

TEST_F(Supervised, AProgramIsQueuedOncePerRevision) {
  output.program(program("spiral", 1));
  output.program(program("spiral", 1));
  EXPECT_EQ(drain().size(), 1U);
  output.program(program("spiral", 2));
  EXPECT_EQ(drain().size(), 1U);
}

TEST_F(Supervised, AProgramTooLargeForThePipeIsRefusedOnce) {
  output.program(program("exact", 1, max_sent_program_bytes));
  EXPECT_EQ(drain().size(), 1U);
  output.program(program("large", 1, max_sent_program_bytes + 1));
  output.program(program("large", 1, max_sent_program_bytes + 1));
  EXPECT_TRUE(drain().empty());
  const auto taken = output.take_failures();
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0],
            (PortalFailure{"large", 1, "the program is 2097153 bytes, too large to send"}));
  EXPECT_TRUE(output.take_failures().empty());
}

TEST_F(Supervised, AFullQueueLosesDrawsAndKeepsProgramsForTheNextCall) {
  for (std::size_t i = 0; i < supervisor_queue_capacity; ++i) output.draw({});
  output.draw({});
  output.program(program("spiral", 1));
  EXPECT_EQ(drain().size(), supervisor_queue_capacity);
  output.program(program("spiral", 1));
  const auto queued = drain();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<PortalProgram>(queued[0].value));
}

TEST_F(Supervised, StripsAFullQueueRefusedAreOfferedAgain) {
  for (std::size_t i = 0; i < supervisor_queue_capacity; ++i) output.draw({});
  output.crossings({CrossingStrip{}});
  drain();
  output.draw({});
  const auto queued = drain();
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_EQ(queued[0], PortalMessage::crossings({CrossingStrip{}}));
  output.draw({});
  EXPECT_EQ(drain().size(), 1U);  // offered once it went out
}

struct InProcess : ::testing::Test {
  std::shared_ptr<renderer::SimulatedWindowSystem> ws =
      std::make_shared<renderer::SimulatedWindowSystem>();
  base::log::TestSink sink;

  // The overlay's thread may make its parts only after the test has ended, so the factory holds
  // nothing of the fixture's but the shared window system.
  OverlayFactory recording() {
    return [ws = ws]() -> std::expected<OverlayParts, renderer::EngineFailure> {
      return OverlayParts{std::make_unique<renderer::testing::RecordingDevice>(), ws};
    };
  }
  template <class F>
  bool eventually(F&& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::size_t visible() { return ws->z_order().size(); }
};

TEST_F(InProcess, DrawsUntilTheOutputIsDropped) {
  auto output = std::make_unique<WindowsPortalOutput>(start_overlay(recording()));
  PortalProgram spiral = program("spiral", 1);
  spiral.style_units = {};
  output->program(spiral);
  auto layer = renderer::testing::base_layer();
  layer.screen = renderer::testing::display_screen(0, 0, 1920, 1080);
  output->draw({layer});
  EXPECT_TRUE(eventually([&] { return visible() == 1; }));
  output.reset();
  EXPECT_TRUE(
      eventually([&] { return ws->windows(renderer::WindowKind::IncomingPortal).empty(); }));
}

TEST_F(InProcess, AProgramThatDoesNotLoadIsAFailureAndTheEngineGoesOn) {
  WindowsPortalOutput output(start_overlay(recording()));
  PortalProgram bad = program("broken", 7);
  bad.code.bytes = {'b', 'a', 'd'};
  output.program(bad);
  std::vector<PortalFailure> taken;
  EXPECT_TRUE(eventually([&] {
    auto more = output.take_failures();
    taken.insert(taken.end(), more.begin(), more.end());
    return !taken.empty();
  }));
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0].key, "broken");
  EXPECT_EQ(taken[0].revision, 7U);
  EXPECT_TRUE(
      sink.contains(base::log::Level::Warn, "quillmere_portal", "a Portal program does not load"));
  output.crossings({CrossingStrip{{0, 0, 1920, 1080}, domain::Edge::Left, 0, 100}});
  EXPECT_TRUE(eventually([&] { return visible() == 1; }));
}

TEST_F(InProcess, AnEngineThatFailsLogsAndLaterCallsDrawNothing) {
  WindowsPortalOutput output(
      start_overlay([]() -> std::expected<OverlayParts, renderer::EngineFailure> {
        return std::unexpected(renderer::EngineFailure{0x887A0004, "no device"});
      }));
  EXPECT_TRUE(eventually([&] {
    return sink.contains(base::log::Level::Warn, "quillmere_core::windows_portal",
                         "Windows portal overlay stopped");
  }));
  output.draw({});
  output.program(program("spiral", 1));
  EXPECT_TRUE(output.take_failures().empty());
}

TEST_F(InProcess, TheHandedOutOutputKeepsBackLayersItCannotSend) {
  auto output = in_process_portal_output(recording());
  auto layer = renderer::testing::base_layer();
  layer.time = std::nan("");
  output->draw({layer});
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "", "dropped a portal layer"));
  EXPECT_NE(dynamic_cast<NoopPortalOutput*>(supervised_portal_output(nullptr).get()), nullptr);
}

TEST(SessionPortalFailures, AreSentUntilTheFlagIsSet) {
  auto queue = std::make_shared<PortalQueue>(supervisor_queue_capacity);
  auto failures = std::make_shared<FailureList>();
  auto output =
      std::make_shared<WindowsPortalOutput>(std::make_shared<SupervisorHandle>(queue, failures));
  // The forwarder is detached and may still be between two looks at its flag when the test
  // ends, so what it writes to lives as long as it does.
  struct Sent {
    std::mutex mutex;
    std::vector<PortalFailure> failures;
  };
  auto sent = std::make_shared<Sent>();
  auto stop = spawn_session_portal_failures(output, [sent](const PortalFailure& f) {
    std::lock_guard lock(sent->mutex);
    sent->failures.push_back(f);
  });
  ASSERT_TRUE(stop);
  failures->add({"spiral", 3, "the renderer could not load the program"});
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(sent->mutex);
      if (!sent->failures.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  (*stop)->store(true);
  std::this_thread::sleep_for(150ms);
  failures->add({"spiral", 4, "later"});
  std::this_thread::sleep_for(150ms);
  std::lock_guard lock(sent->mutex);
  ASSERT_EQ(sent->failures.size(), 1U);
  EXPECT_EQ(sent->failures[0].revision, 3U);
}

}  // namespace
}  // namespace quillmere::platform
