// quillmere-core's toast mode as a child process: started as the session helper starts it, and
// without its notice.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core_process.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/platform/windows/toast.hpp"

namespace quillmere::service {
namespace {

using namespace std::chrono_literals;
namespace notify = platform::windows::windows_notify;

TEST(ToastMode, AJoinToastStartedAsTheConsoleUserExitsWithZeroAndLogsItsLine) {
  base::testing::TempFolder local_app_data;
  platform::windows::SimulatedUserSession user(QUILLMERE_CORE,
                                               {"LOCALAPPDATA=" + local_app_data.path().string()});
  const platform::JoinNotice join{9, "0123456789abcdef0123456789abcdef", "Den", "111222"};
  auto process = notify::start_toast_process(user, platform::windows::ToastNotice{join});
  ASSERT_TRUE(process) << process.error().text;
  ASSERT_EQ((*process)->wait(10s), platform::windows::wait_object_0);
  EXPECT_EQ((*process)->exit_code(), 0u);
  std::ifstream in(local_app_data.path() / "Quillmere" / "join-notification.log");
  std::stringstream line;
  line << in.rdbuf();
  EXPECT_EQ(line.str(), "request=9 join-request toast was accepted\n");
  ASSERT_EQ(user.started().size(), 1u);
  EXPECT_EQ(user.started()[0].start.command_line.find(join.token), std::string::npos);
}

TEST(ToastMode, WithoutANoticeItFailsOnStandardError) {
  testing::CoreProcess core({"--windows-toast"}, {});
  ASSERT_TRUE(core.started());
  EXPECT_EQ(core.wait_exit(10s), 1);
  EXPECT_EQ(core.error(), "Error: missing Windows notification\n");
}

}  // namespace
}  // namespace quillmere::service
