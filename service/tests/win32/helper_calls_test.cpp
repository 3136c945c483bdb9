// The Win32 calls the service makes to start its session helper: the session table, process
// images and tokens, and the helper's job, pipes and process, run against this process and a
// child of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "quillmere/service/session_helper.hpp"
#include "quillmere/service/simulated_host.hpp"
#include "windows_host/system.hpp"
#include "windows_host/win32/host_system.hpp"

namespace quillmere::service::windows_host {
namespace {

std::uint32_t own_session() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

TEST(SessionCalls, FindThisProcessItsImageAndItsToken) {
  auto sessions = win32_sessions();
  auto processes = sessions->enumerate_processes();
  ASSERT_TRUE(processes) << processes.error().text;
  const auto own = std::ranges::find(*processes, GetCurrentProcessId(), &ProcessEntry::pid);
  ASSERT_NE(own, processes->end());
  EXPECT_EQ(own->session, own_session());
  EXPECT_EQ(own->name, "service_tests.exe");

  auto image = sessions->process_image(GetCurrentProcessId());
  ASSERT_TRUE(image) << image.error().text;
  EXPECT_EQ(*image, system::running_program().value());
  // A process that does not exist is the system's failure.
  auto gone = sessions->process_image(0xFFFFFFF0);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().code, 0u);

  auto token = sessions->open_process_token(GetCurrentProcessId());
  ASSERT_TRUE(token) << token.error().text;
  auto facts = sessions->token_facts(**token);
  ASSERT_TRUE(facts) << facts.error().text;
  EXPECT_EQ(facts->session, own_session());
  auto primary = sessions->duplicate_primary(**token);
  ASSERT_TRUE(primary) << primary.error().text;
  auto primary_facts = sessions->token_facts(**primary);
  ASSERT_TRUE(primary_facts) << primary_facts.error().text;
  EXPECT_EQ(primary_facts->user_is_local_system, facts->user_is_local_system);
}

TEST(SessionCalls, ReadTheConsoleSession) {
  auto sessions = win32_sessions();
  const std::uint32_t console = sessions->active_console_session();
  ASSERT_NE(console, no_console_session);
  auto info = sessions->query_session_info(console);
  if (!info) {
    // Wine answers no WTSSessionInfo query, and runs every process as one user: the launch then
    // finds the session and its token by the console's explorer.exe.
    ASSERT_TRUE(sessions->one_user_system()) << info.error().text;
    wchar_t windows[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(n, 0u);
    const auto winlogon =
        std::filesystem::path(std::wstring(windows, n)) / "System32" / "winlogon.exe";
    auto token = find_explorer_token(*sessions, winlogon, console);
    ASSERT_TRUE(token) << token.error().text();
    auto facts = sessions->token_facts(**token);
    ASSERT_TRUE(facts) << facts.error().text;
    EXPECT_EQ(facts->session, console);
    return;
  }
  EXPECT_FALSE(sessions->one_user_system());
  ASSERT_TRUE(info->has_value());
  EXPECT_GE((*info)->bytes, session_info_size);
}

// Reads what the child writes until it closes its end.
std::string read_all(PipeHandle pipe) {
  std::string text;
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(reinterpret_cast<HANDLE>(pipe), buffer, sizeof buffer, &n, nullptr) && n > 0)
    text.append(buffer, n);
  return text;
}

class HelperCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto token = sessions_->open_process_token(GetCurrentProcessId());
    ASSERT_TRUE(token) << token.error().text;
    auto primary = sessions_->duplicate_primary(**token);
    ASSERT_TRUE(primary) << primary.error().text;
    token_ = std::move(*primary);
    wchar_t system_folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_folder, MAX_PATH);
    ASSERT_GT(n, 0u);
    shell_ = std::filesystem::path(std::wstring(system_folder, n)) / "cmd.exe";
  }

  struct Child {
    std::unique_ptr<HelperJob> job;
    HelperPipe input;
    HelperPipe output;
    std::unique_ptr<HelperProcess> process;
  };

  // A child on two pipes, in a job of its own, started as the service starts its helper.
  void start(const std::string& arguments, Child& child) {
    auto job = helpers_->create_job();
    ASSERT_TRUE(job) << job.error().text;
    auto input = helpers_->create_pipe(true);
    auto output = helpers_->create_pipe(false);
    ASSERT_TRUE(input && output);
    LaunchCommand command{shell_, "\"" + shell_.string() + "\" " + arguments,
                          std::string(default_desktop)};
    auto process =
        helpers_->create_process(*token_, **job, command, input->read.get(), output->write.get());
    ASSERT_TRUE(process) << process.error().text;
    // The child's ends are the child's now.
    input->read = OwnedPipe();
    output->write = OwnedPipe();
    child = Child{std::move(*job), std::move(*input), std::move(*output), std::move(*process)};
  }

  std::shared_ptr<SessionSystem> sessions_ = win32_sessions();
  std::shared_ptr<HelperProcesses> helpers_ = real_helper_processes();
  std::unique_ptr<Token> token_;
  std::filesystem::path shell_;
};

TEST_F(HelperCalls, TheChildTalksOnItsPipesAndEnds) {
  Child child;
  ASSERT_NO_FATAL_FAILURE(start("/c echo helper", child));
  EXPECT_NE(child.process->id(), 0u);
  EXPECT_EQ(read_all(child.output.read.get()), "helper\r\n");
  auto ended = child.process->wait(10000);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_TRUE(*ended);
}

TEST_F(HelperCalls, ClosingTheJobEndsTheChildAndTerminateEndsItToo) {
  for (const bool close_job : {true, false}) {
    SCOPED_TRACE(close_job ? "the job closed" : "terminated");
    // It waits for a line on its input, which never comes while the test holds the other end.
    Child child;
    ASSERT_NO_FATAL_FAILURE(start("/c set /p line=", child));
    auto running = child.process->wait(200);
    ASSERT_TRUE(running) << running.error().text;
    ASSERT_FALSE(*running);
    if (close_job) {
      child.job.reset();
    } else {
      ASSERT_TRUE(child.process->terminate());
    }
    auto ended = child.process->wait(10000);
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_TRUE(*ended);
  }
}

}  // namespace
}  // namespace quillmere::service::windows_host
