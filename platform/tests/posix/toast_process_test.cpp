// The toast helper as a real child process, started through the session helper's route: the
// helper double runs the toast mode over simulated toast calls that its environment sets up
// (quillmere-core's own toast mode is run by the service's tests).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/platform/windows/toast.hpp"

namespace quillmere::platform::windows::windows_notify {
namespace {

using namespace std::chrono_literals;

const JoinNotice join{7, "0123456789abcdef0123456789abcdef", "Study PC", "654321"};

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's text once it has some, waiting at most five seconds.
std::string wait_for_text(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    if (std::string text = read_all(file); !text.empty()) return text;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

struct ConsoleUser {
  base::testing::TempFolder local_app_data;
  SimulatedUserSession session;
  explicit ConsoleUser(std::filesystem::path program, std::vector<std::string> environment = {})
      : session(std::move(program), with_folder(std::move(environment))) {}
  std::vector<std::string> with_folder(std::vector<std::string> environment) {
    environment.push_back("LOCALAPPDATA=" + local_app_data.path().string());
    return environment;
  }
  std::filesystem::path log(std::string_view name) {
    return local_app_data.path() / "Quillmere" / name;
  }
};

TEST(ToastProcess, AJoinToastExitsWithZeroAndLogsItsLineWithTheTokenOnItsInputOnly) {
  ConsoleUser user(QUILLMERE_TOAST_DOUBLE);
  auto process = start_toast_process(user.session, ToastNotice{join});
  ASSERT_TRUE(process) << process.error().text;
  ASSERT_EQ((*process)->wait(10s), wait_object_0);
  EXPECT_EQ((*process)->exit_code(), 0u);
  EXPECT_EQ(read_all(user.log("join-notification.log")),
            "request=7 join-request toast was accepted\n");
  EXPECT_EQ(user.session.open_handles(), 0u);

  const auto started = user.session.started();
  ASSERT_EQ(started.size(), 1u);
  const UserProcessStart& start = started[0].start;
  EXPECT_EQ(start.application, std::filesystem::path(QUILLMERE_TOAST_DOUBLE));
  EXPECT_EQ(start.command_line.rfind("quillmere-core --windows-toast ", 0), 0u);
  EXPECT_TRUE(start.command_line.ends_with(" off"));
  EXPECT_EQ(start.command_line.find(join.token), std::string::npos);
  EXPECT_EQ(start.command_line.find(encode_hex(join.token)), std::string::npos);
  EXPECT_EQ(start.input, join.token + "\n");
  EXPECT_EQ(started[0].environment.back(), "LOCALAPPDATA=" + user.local_app_data.path().string());
}

TEST(ToastProcess, TheJoinRouteDoesNotWaitAndTheUpdateRouteDoes) {
  ConsoleUser user(QUILLMERE_TOAST_DOUBLE);
  EXPECT_TRUE(notify_join_as_user(user.session, join));
  EXPECT_EQ(wait_for_text(user.log("join-notification.log")),
            "request=7 join-request toast was accepted\n");
  EXPECT_TRUE(notify_update_as_user(user.session, UpdateNotice{"2.5"}));
  EXPECT_EQ(read_all(user.log("update-notification.log")),
            "version=2.5 update toast was accepted\n");
}

TEST(ToastProcess, AHangingUpdateHelperIsEndedAfterFourSeconds) {
  ConsoleUser user(QUILLMERE_TOAST_DOUBLE, {"QUILLMERE_TOAST_DOUBLE=hang"});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(notify_update_as_user(user.session, UpdateNotice{"2.5"}),
            std::unexpected(std::string("the update toast process timed out")));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 4000ms);
  EXPECT_LT(waited, 8000ms);
  EXPECT_EQ(read_all(user.log("update-notification.log")), "");  // it never got to its line
}

TEST(ToastProcess, AnUpdateHelperThatFindsToastsOffFailsWithItsExitCode) {
  ConsoleUser user(QUILLMERE_TOAST_DOUBLE, {"QUILLMERE_TOAST_DOUBLE=disabled"});
  EXPECT_EQ(notify_update_as_user(user.session, UpdateNotice{"2.5"}),
            std::unexpected(std::string("the update toast process failed (exit code 1)")));
  EXPECT_EQ(read_all(user.log("update-notification.log")),
            "version=2.5 update toast failed: Windows notifications are disabled "
            "(NotificationSetting(1))\n");
}

TEST(ToastProcess, FailuresToStartTheHelper) {
  const SystemError denied{5, "Access is denied"};
  using Call = SimulatedUserSession::Call;
  const struct {
    const char* name;
    std::function<void(SimulatedUserSession&)> set_up;
    std::string error;
  } cases[] = {
      {"no user signed in", [](auto& s) { s.sign_out(); },
       "An attempt was made to reference a token that does not exist"},
      {"no executable path", [&](auto& s) { s.fail(Call::OwnExecutable, denied); }, denied.text},
      {"no session", [&](auto& s) { s.fail(Call::SessionId, denied); }, denied.text},
      {"no environment", [&](auto& s) { s.fail(Call::Environment, denied); }, denied.text},
      {"creation refused", [&](auto& s) { s.fail(Call::CreateProcess, denied); }, denied.text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleUser user(QUILLMERE_TOAST_DOUBLE);
    c.set_up(user.session);
    base::log::TestSink sink;
    EXPECT_EQ(notify_join_as_user(user.session, join), std::unexpected(c.error));
    const auto warned = sink.find(base::log::Level::Warn, "quillmere_core::desktop::windows_notify",
                                  "could not start the console user's toast process");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), c.error);
    EXPECT_EQ(warned[0].field("request"), "7");
    EXPECT_EQ(user.session.open_handles(), 0u);
    EXPECT_TRUE(user.session.started().empty());
    // The update route hands the failure back without a log event.
    sink.clear();
    c.set_up(user.session);
    EXPECT_EQ(notify_update_as_user(user.session, UpdateNotice{"1"}), std::unexpected(c.error));
    EXPECT_FALSE(sink.contains(base::log::Level::Warn, ""));
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::windows_notify
