#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows/display_notifications.hpp"

namespace quillmere::platform::windows::display_notifications {
namespace {

using namespace std::chrono_literals;

// How many notifications came since the receiver last looked; marks them seen.
std::uint64_t notifications(DisplayChanges& changes) {
  const std::uint64_t before = changes.seen_version();
  (void)changes.get();
  return changes.seen_version() - before;
}

struct Fixture {
  std::shared_ptr<SimulatedWindowApi> windows = std::make_shared<SimulatedWindowApi>();
  Notifications notifications{windows};
};

TEST(WindowsDisplayNotifications, OneNotificationPerBurstAHundredMillisecondsAfterTheLast) {
  Fixture f;
  auto changes = f.notifications.subscribe();
  ASSERT_TRUE(changes) << changes.error();
  auto early = f.notifications.subscribe();
  ASSERT_TRUE(early);
  f.windows->wait_idle();
  EXPECT_TRUE(f.windows->registered_for_monitors());

  // A hot-plug burst: each message within 100 ms of the one before.
  f.windows->post(wm_devicechange, dbt_devicearrival);
  f.windows->wait_idle();
  f.windows->advance(60ms);
  f.windows->post(wm_displaychange);
  f.windows->wait_idle();
  f.windows->advance(60ms);
  f.windows->post(wm_devicechange, dbt_deviceremovecomplete);
  f.windows->wait_idle();
  f.windows->advance(99ms);
  EXPECT_FALSE(changes->has_changed());
  f.windows->advance(1ms);
  EXPECT_EQ(notifications(*changes), 1U);

  // Other device events arm nothing; a receiver made now does not see the earlier change.
  auto later = f.notifications.subscribe();
  ASSERT_TRUE(later);
  for (std::uintptr_t event : {0x8003U, 0x0007U}) f.windows->post(wm_devicechange, event);
  f.windows->post(wm_timer, 7);
  f.windows->wait_idle();
  f.windows->advance(500ms);
  EXPECT_FALSE(later->has_changed());

  // Two changes far apart are two notifications; a receiver that looks after both sees one change.
  for (int i = 0; i < 2; ++i) {
    f.windows->post(wm_displaychange);
    f.windows->wait_idle();
    f.windows->advance(150ms);
  }
  EXPECT_TRUE(later->has_changed());
  EXPECT_EQ(notifications(*later), 2U);
  EXPECT_EQ(notifications(*early), 3U);  // one subscription's notices reach the other as well
  EXPECT_EQ(f.notifications.threads_started(), 1);
}

TEST(WindowsDisplayNotifications, AFailedStartIsKeptAndNeverRetried) {
  base::log::TestSink sink;
  Fixture f;
  f.windows->fail(SimulatedWindowApi::Call::Window, 5);
  auto first = f.notifications.subscribe();
  auto second = f.notifications.subscribe();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Access is denied. (os error 5)");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(f.notifications.threads_started(), 1);
  auto stopped =
      sink.find(base::log::Level::Warn, "quillmere_platform::displays::ccd::notifications",
                "Windows display notification window stopped");
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_EQ(stopped[0].field("error"), first.error());
}

TEST(WindowsDisplayNotifications, ModeChangesAreHeardWithoutMonitorRegistrationOrTimer) {
  base::log::TestSink sink;
  Fixture f;
  f.windows->fail(SimulatedWindowApi::Call::RegisterNotifications, 5);
  auto changes = f.notifications.subscribe();
  ASSERT_TRUE(changes);
  EXPECT_TRUE(sink.contains(base::log::Level::Warn,
                            "quillmere_platform::displays::ccd::notifications",
                            "could not register for Windows monitor hot-plug notifications"));
  f.windows->post(wm_displaychange);
  f.windows->wait_idle();
  f.windows->advance(100ms);
  EXPECT_TRUE(changes->has_changed());

  // Without a timer the change is signalled at once.
  EXPECT_EQ(notifications(*changes), 1U);
  f.windows->fail(SimulatedWindowApi::Call::Timer, 8);
  f.windows->post(wm_displaychange);
  f.windows->wait_idle();
  EXPECT_TRUE(changes->has_changed());
}

}  // namespace
}  // namespace quillmere::platform::windows::display_notifications
