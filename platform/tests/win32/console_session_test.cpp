// The console session as the renderer supervisor reads it, through Win32 itself (run under Wine on
// the build machine).
#include <gtest/gtest.h>

#include "quillmere/base/testing/wine.hpp"
#include "quillmere/platform/windows/desktop.hpp"

namespace quillmere::platform::windows {
namespace {

TEST(Win32ConsoleSession, TheExtendedSessionInformationDescribesTheSignedInConsole) {
  const std::shared_ptr<InputSystem> input = make_input_system();
  const SystemResult<std::uint32_t> session = input->process_session_id();
  ASSERT_TRUE(session) << session.error().text;
  if (*session != input->active_console_session())
    GTEST_SKIP() << "this process does not run in the active console session";
  const std::optional<SessionInfo> info = make_console_session(input)->session_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->level, 1U);
  EXPECT_GE(info->size, 232U);
  EXPECT_EQ(info->state, SessionState::Active);
  EXPECT_NE(info->lock, SessionLock::Locked);
  EXPECT_FALSE(info->user_name.empty());
  // Wine answers no WTSSessionInfoEx query: the record is then made of the console's user name
  // and input desktop, and has no sign-in time.
  if (!base::testing::under_wine()) {
    EXPECT_GT(info->logon_time, 0);
  }
  // The renderer may run there.
  const auto view = session_view(input_desktop_state(*input), info);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->desktop, RendererDesktop::Default);
  EXPECT_FALSE(view->locked);
}

// The console's input desktop is Default, on Windows by UOI_IO and under Wine, which cannot tell
// which desktop receives input, by its name.
TEST(Win32ConsoleSession, TheConsoleInputDesktopIsDefault) {
  const std::shared_ptr<InputSystem> input = make_input_system();
  const SystemResult<std::uint32_t> session = input->process_session_id();
  ASSERT_TRUE(session) << session.error().text;
  if (*session != input->active_console_session())
    GTEST_SKIP() << "this process does not run in the active console session";
  EXPECT_EQ(input_desktop_state(*input), "Default");
  EXPECT_TRUE(input_desktop_is_default(*input));
}

}  // namespace
}  // namespace quillmere::platform::windows
