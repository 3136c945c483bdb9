// This Node's displays in virtual time: the display task's reads on notices and on its 2 s poll,
// its one warning per failure and one recovery line with the repeats, when it may record the
// list in the replica, and apply_arrangement without a displays handle.

#include "quillmere/node/displays.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"

namespace quillmere::node {
namespace {

using namespace std::chrono_literals;

// Displays whose list, failure and notices the test sets.
class MemoryDisplays final : public platform::Displays {
 public:
  std::string describe() const override { return "MemoryDisplays"; }
  platform::Outcome<std::vector<domain::Screen>> read(std::string_view) override {
    ++reads;
    if (failure) return std::unexpected(*failure);
    return screens;
  }
  platform::Outcome<std::optional<platform::DisplayChanges>> watch() override {
    return std::optional<platform::DisplayChanges>(changes.subscribe());
  }
  platform::Outcome<> apply(std::string_view, const platform::DisplayPlacement&) override {
    return {};
  }
  void notify() { changes.set(std::monostate{}); }

  std::vector<domain::Screen> screens;
  std::optional<std::string> failure;
  int reads = 0;
  base::async::Watch<std::monostate> changes{std::monostate{}};
};

domain::Screen display(std::string id, std::int32_t x, bool with_system = true) {
  domain::Screen s;
  s.id = std::move(id);
  s.node_id = "a";
  s.x = x * 0.25;
  s.width = 480;
  s.height = 270;
  s.pixel_width = 1920;
  s.pixel_height = 1080;
  if (with_system)
    s.system = domain::SystemDisplay{domain::DesktopRect{static_cast<double>(x), 0, 1920, 1080},
                                     {domain::DisplayMember{s.id, s.id}},
                                     x == 0};
  return s;
}

std::vector<domain::Screen> own_screens(const mesh::Replica& replica) {
  std::vector<domain::Screen> out;
  for (const domain::Screen& s : replica.view()->topology.screens)
    if (s.node_id == "a" && s.system) out.push_back(s);
  return out;
}

struct DisplayTask : ::testing::Test {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  std::shared_ptr<MemoryDisplays> displays = std::make_shared<MemoryDisplays>();
  std::shared_ptr<mesh::Replica> replica;
  base::async::Watch<std::uint64_t> caught_up{0};
  base::log::TestSink logs;
  std::optional<base::async::Task> task;

  void make_replica(std::vector<mesh::testing::Peer> peers) {
    replica =
        std::make_shared<mesh::Replica>("a", std::nullopt, 1, mesh::testing::members_map(peers));
  }
  void start(bool polling, std::vector<domain::Screen> initial = {}) {
    if (!replica)
      make_replica({{"a", mesh::testing::memory_identity("a"), mesh::testing::local(1), {}}});
    task = displays::start_watcher(
        io.get_executor(),
        displays::WatcherStart{displays, polling, std::move(initial), NodeContext{"a", replica},
                               caught_up.subscribe()});
    base::clock::run_ready(io);
  }
  void TearDown() override {
    if (task) task->abort();
    base::clock::run_ready(io);
  }
};

TEST_F(DisplayTask, AMonitorAddedIsReadOnceAndRecordedOnce) {
  displays->screens = {display("one", 0)};
  start(false, displays->screens);
  auto views = replica->subscribe();
  displays->screens.push_back(display("two", 1920));
  displays->notify();
  base::clock::advance(io, 10ms);
  EXPECT_EQ(displays->reads, 1);
  EXPECT_EQ(own_screens(*replica).size(), 2u);
  // With system displays and notices, nothing is polled.
  base::clock::advance(io, 10s);
  EXPECT_EQ(displays->reads, 1);
  EXPECT_TRUE(views.has_changed());
}

TEST_F(DisplayTask, AFailingReadIsLoggedOnceAndItsRecoveryWithTheRepeats) {
  displays->failure = "the display layer is busy";
  start(true);
  base::clock::advance(io, 21s);  // ten polls
  EXPECT_EQ(displays->reads, 10);
  const auto warnings = logs.find(base::log::Level::Warn, displays::target, "could not refresh");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "the display layer is busy");
  displays->failure.reset();
  displays->screens = {display("one", 0)};
  base::clock::advance(io, 2s);
  const auto recovered =
      logs.find(base::log::Level::Info, displays::target, "this Node's displays can be read again");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].field("repeats"), "9");
  EXPECT_EQ(own_screens(*replica).size(), 1u);
}

TEST_F(DisplayTask, AFailureAfterANoticeIsReadAgainSoon) {
  displays->screens = {display("one", 0)};
  start(false, displays->screens);
  displays->failure = "gone for a moment";
  displays->notify();
  base::clock::advance(io, 10ms);
  EXPECT_EQ(displays->reads, 1);
  displays->failure.reset();
  displays->screens.push_back(display("two", 1920));
  base::clock::advance(io, 250ms);
  EXPECT_EQ(displays->reads, 2);
  EXPECT_EQ(own_screens(*replica).size(), 2u);
}

TEST_F(DisplayTask, DisplaysWithoutSystemDisplaysArePolledAndNotRecorded) {
  displays->screens = {display("one", 0, false)};
  start(false, displays->screens);
  base::clock::advance(io, 7s);
  EXPECT_EQ(displays->reads, 3);
  EXPECT_TRUE(own_screens(*replica).empty());
}

TEST_F(DisplayTask, AJoinedNodeWaitsUntilItCaughtUpWithAMember) {
  make_replica({{"a", mesh::testing::memory_identity("a"), mesh::testing::local(1), {}},
                {"b", mesh::testing::memory_identity("b"), mesh::testing::local(2), {}}});
  displays->screens = {display("one", 0)};
  start(true);
  base::clock::advance(io, 3s);
  EXPECT_EQ(displays->reads, 1);
  EXPECT_TRUE(own_screens(*replica).empty());
  caught_up.set(1);
  base::clock::advance(io, 10ms);
  EXPECT_EQ(own_screens(*replica).size(), 1u);
}

TEST(DisplayRecording, AnIdenticalListIsNotWrittenAgain) {
  auto replica = std::make_shared<mesh::Replica>(
      "a", std::nullopt, 1,
      mesh::testing::members_map(
          {{"a", mesh::testing::memory_identity("a"), mesh::testing::local(1), {}}}));
  const NodeContext context{"a", replica};
  displays::DisplayListState state{{display("one", 0)}, false};
  EXPECT_TRUE(displays::record_own_displays(state, context, 0));
  const auto written = own_screens(*replica);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(displays::same_screens(written, *replica->view(), "a"));
  auto views = replica->subscribe();
  displays::DisplayListState again{written, false};
  EXPECT_TRUE(displays::record_own_displays(again, context, 0));
  EXPECT_FALSE(views.has_changed());
  EXPECT_FALSE(displays::same_screens({}, *replica->view(), "a"));

  auto refused = apply_arrangement(nullptr, context, domain::arrangement::ScreenMove{"one", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "System display editing is unavailable");
}

}  // namespace
}  // namespace quillmere::node
