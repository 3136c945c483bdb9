// Supervision of a real session helper (a stand-in program) over the simulated session table:
// started with only its two pipe ends, restarted after it was killed, replaced when the console
// moves, ended through its job when the supervisor goes.
#include "quillmere/service/session_helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "quillmere/base/log.hpp"
#include "quillmere/service/simulated_host.hpp"
#include "quillmere/session/remote_desktop.hpp"

namespace quillmere::service::windows_host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::filesystem::path windows_dir = "C:\\Windows";

// A link slot that lets the test read what the helper writes.
class ReadableLink final : public HelperLink {
 public:
  void attach(OwnedPipe from_helper, OwnedPipe to_helper) override {
    std::lock_guard lock(mutex_);
    from_ = std::move(from_helper);
    to_ = std::move(to_helper);
    ++attached_;
  }
  void detach() override {
    std::lock_guard lock(mutex_);
    from_ = OwnedPipe();
    to_ = OwnedPipe();
  }
  bool attached() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(from_);
  }
  int attach_count() const {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  // The next line from the helper; none at its output's end or after the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5000ms) {
    std::lock_guard lock(mutex_);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{static_cast<int>(from_.get()), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (::read(static_cast<int>(from_.get()), &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  mutable std::mutex mutex_;
  OwnedPipe from_, to_;
  int attached_ = 0;
};

// Real processes, with the commands asked for recorded.
class RecordingProcesses final : public HelperProcesses {
 public:
  std::expected<std::unique_ptr<HelperJob>, SystemError> create_job() override {
    return real->create_job();
  }
  std::expected<HelperPipe, SystemError> create_pipe(bool helper_reads) override {
    return real->create_pipe(helper_reads);
  }
  std::expected<std::unique_ptr<HelperProcess>, SystemError> create_process(
      const Token& token, HelperJob& job, const LaunchCommand& command, PipeHandle input,
      PipeHandle output) override {
    commands.push_back(command);
    return real->create_process(token, job, command, input, output);
  }
  std::shared_ptr<HelperProcesses> real = real_helper_processes();
  std::vector<LaunchCommand> commands;
};

pid_t pid_of(const std::string& hello) {
  const auto at = hello.find("pid=");
  return static_cast<pid_t>(std::stoi(hello.substr(at + 4)));
}

class Supervision : public ::testing::Test {
 protected:
  Supervision() {
    supervisor.program = QUILLMERE_SESSION_HELPER_STUB;
    supervisor.winlogon = windows_dir / "System32" / "winlogon.exe";
    supervisor.link = link;
    supervisor.sessions = sessions;
    supervisor.processes = processes;
  }
  // Steps until the current helper is found ended (the kill takes a moment to land).
  bool step_until_ended() {
    for (int i = 0; i < 200; ++i) {
      if (supervise_session_helper(supervisor)) return true;
      ::usleep(5000);
    }
    return false;
  }

  base::log::TestSink logs;
  std::shared_ptr<SimulatedSessions> sessions = std::make_shared<SimulatedSessions>(windows_dir);
  std::shared_ptr<RecordingProcesses> processes = std::make_shared<RecordingProcesses>();
  std::shared_ptr<ReadableLink> link = std::make_shared<ReadableLink>();
  SessionHelperSupervisor supervisor;
};

TEST_F(Supervision, StartsTheHelperWithOnlyItsTwoPipeEnds) {
  EXPECT_FALSE(supervise_session_helper(supervisor));
  ASSERT_TRUE(supervisor.helper);
  EXPECT_EQ(supervisor.helper->session, 1u);
  EXPECT_TRUE(logs.contains(base::log::Level::Info, helpers_target, "session helper started"));
  const auto hello = link->read_line();
  ASSERT_TRUE(hello);
  // Standard input and output are the pipes; standard error is the null device; nothing else.
  EXPECT_THAT(*hello, HasSubstr("mode=--windows-session fds=0,1,2"));
  ASSERT_EQ(processes->commands.size(), 1u);
  EXPECT_EQ(processes->commands[0].desktop, "winsta0\\default");
  EXPECT_EQ(sessions->duplicated(), 600u);

  // Running in the console session: nothing to do, a short pause.
  EXPECT_FALSE(supervise_session_helper(supervisor));
  EXPECT_EQ(processes->commands.size(), 1u);
}

TEST_F(Supervision, AKilledHelperIsReportedAndStartedAgainOnTheNextStep) {
  ASSERT_FALSE(supervise_session_helper(supervisor));
  const pid_t first = pid_of(link->read_line().value());
  ::kill(first, SIGKILL);
  // The step that finds it ended asks for the long pause (1 s) and detaches the link.
  EXPECT_TRUE(step_until_ended());
  EXPECT_FALSE(supervisor.helper);
  EXPECT_FALSE(link->attached());
  EXPECT_TRUE(logs.contains(base::log::Level::Info, helpers_target, "session helper ended"));
  EXPECT_FALSE(supervise_session_helper(supervisor));
  const pid_t second = pid_of(link->read_line().value());
  EXPECT_NE(first, second);
  EXPECT_EQ(link->attach_count(), 2);
}

// The session helper program itself on the Node's session link: the Node's desktop reaches it
// through the link, a killed helper is detached and its successor is used.
TEST_F(Supervision, TheNodesDesktopWorksThroughTheAttachedHelperAndItsSuccessor) {
  session::SessionLink node_link;
  supervisor.program = QUILLMERE_CORE;
  supervisor.link = session_link_slot(node_link);
  session::RemoteDesktop desktop(node_link, platform::Accessibility::NotRequired);
  auto parts = desktop.start();
  ASSERT_TRUE(parts);
  auto& clipboard = *parts->clipboard;
  const domain::ClipboardCopy first_copy{{domain::ClipboardText{"first"}}, false};
  const domain::ClipboardCopy second_copy{{domain::ClipboardText{"second"}}, false};
  const platform::Outcome<> unattached =
      std::unexpected(std::string(session::link_texts::not_attached));
  EXPECT_EQ(clipboard.write(first_copy), unattached);

  ASSERT_FALSE(supervise_session_helper(supervisor));
  ASSERT_TRUE(node_link.attached());
  const std::uint64_t first_generation = node_link.generation();
  ASSERT_EQ(clipboard.write(first_copy), platform::Outcome<>());
  EXPECT_EQ(clipboard.read(), first_copy);

  ::kill(static_cast<pid_t>(supervisor.helper->process->id()), SIGKILL);
  EXPECT_TRUE(step_until_ended());
  EXPECT_FALSE(node_link.attached());
  EXPECT_EQ(clipboard.write(first_copy), unattached);

  // The next step starts a new helper on the same link: a new generation, and an empty clipboard.
  ASSERT_FALSE(supervise_session_helper(supervisor));
  ASSERT_TRUE(node_link.attached());
  EXPECT_GT(node_link.generation(), first_generation);
  EXPECT_EQ(clipboard.read(), std::nullopt);
  ASSERT_EQ(clipboard.write(second_copy), platform::Outcome<>());
  EXPECT_EQ(clipboard.read(), second_copy);
}

TEST_F(Supervision, AConsoleMoveReplacesTheHelperInTheSameStep) {
  ASSERT_FALSE(supervise_session_helper(supervisor));
  const pid_t first = pid_of(link->read_line().value());
  auto table = std::vector<SimulatedSessions::Process>{sessions->winlogon(1, 600),
                                                       sessions->winlogon(2, 700)};
  sessions->set_processes(table);
  sessions->set_session(2, SessionInfo{session_info_size, false});
  sessions->set_console(2);

  EXPECT_FALSE(supervise_session_helper(supervisor));
  ASSERT_TRUE(supervisor.helper);
  EXPECT_EQ(supervisor.helper->session, 2u);
  EXPECT_EQ(sessions->duplicated(), 700u);
  // Nobody signed in there: the Winlogon desktop.
  EXPECT_EQ(processes->commands.back().desktop, "winsta0\\winlogon");
  const auto moved = logs.find(base::log::Level::Info, helpers_target, "the console moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].field("session"), "1");
  EXPECT_EQ(moved[0].field("console"), "2");
  EXPECT_EQ(::kill(first, 0), -1);  // ended and reaped
  EXPECT_TRUE(supervisor.retired.empty());
  EXPECT_NE(pid_of(link->read_line().value()), first);
}

TEST_F(Supervision, DroppingTheSupervisorEndsTheHelperThroughItsJob) {
  ASSERT_FALSE(supervise_session_helper(supervisor));
  ASSERT_TRUE(link->read_line());
  supervisor.helper.reset();
  // The helper held the write end of its output: the end of that output means it is gone.
  EXPECT_EQ(link->read_line(2000ms), std::nullopt);
}

TEST_F(Supervision, WithoutAConsoleSessionNothingStartsAndARunningHelperStays) {
  sessions->set_console(no_console_session);
  EXPECT_TRUE(supervise_session_helper(supervisor));
  EXPECT_TRUE(processes->commands.empty());

  sessions->set_console(1);
  ASSERT_FALSE(supervise_session_helper(supervisor));
  sessions->set_console(no_console_session);
  EXPECT_FALSE(supervise_session_helper(supervisor));
  EXPECT_TRUE(supervisor.helper);
}

TEST_F(Supervision, ARepeatedStartFailureIsLoggedOnceAndItsRepeatsCounted) {
  sessions->set_processes({});
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(supervise_session_helper(supervisor));
  const auto warned = logs.find(base::log::Level::Warn, helpers_target, "could not start");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"),
            "open the console Winlogon token: console Winlogon token unavailable");

  sessions->set_processes({sessions->winlogon(1, 600)});
  EXPECT_FALSE(supervise_session_helper(supervisor));
  const auto again = logs.find(base::log::Level::Info, helpers_target, "starts again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].field("repeats"), "9");
}

TEST_F(Supervision, TheConsoleSessionMustBeReadable) {
  struct Case {
    const char* name;
    std::optional<SessionInfo> info;  // none: the session is unknown (no buffer)
    std::optional<SystemError> failure;
    std::string error;
  };
  const Case cases[] = {
      {"no buffer", std::nullopt, std::nullopt,
       "read the console session: could not read the Windows console session"},
      {"short buffer", SessionInfo{215, true}, std::nullopt,
       "read the console session: could not read the Windows console session"},
      // A failed query is answered by the session's processes, when it has any.
      {"failed query, no process in the session", SessionInfo{216, true},
       SystemError{87, "The parameter is incorrect."},
       "read the console session: The parameter is incorrect."},
  };
  for (const Case& c : cases) {
    auto table = std::make_shared<SimulatedSessions>(windows_dir);
    table->set_console(3);
    table->set_processes({table->winlogon(c.failure ? 4 : 3, 900)});
    if (c.info) table->set_session(3, *c.info);
    table->fail_session_query(c.failure);
    auto launched = launch_session_helper(*table, *processes, QUILLMERE_SESSION_HELPER_STUB,
                                          supervisor.winlogon, *link, 3);
    ASSERT_FALSE(launched) << c.name;
    EXPECT_EQ(launched.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(processes->commands.empty());
}

// Where the query fails (Wine), the session's processes show it: any process means the session
// exists, the system's explorer.exe that somebody is signed in. Said once per supervisor.
TEST_F(Supervision, AnUnreadableSessionIsReadFromItsProcesses) {
  struct Case {
    const char* name;
    std::vector<SimulatedSessions::Process> processes;
    std::string desktop;
  };
  auto elsewhere = sessions->explorer(1, 601);
  elsewhere.image = std::filesystem::path("C:\\Users\\x") / "explorer.exe";
  auto wine_explorer = sessions->explorer(1, 602);
  wine_explorer.image = windows_dir / "system32" / "explorer.exe";
  const Case cases[] = {
      {"Winlogon alone", {sessions->winlogon(1, 600)}, "winsta0\\winlogon"},
      {"with explorer.exe",
       {sessions->winlogon(1, 600), sessions->explorer(1, 601)},
       "winsta0\\default"},
      {"with Wine's explorer.exe", {sessions->winlogon(1, 600), wine_explorer}, "winsta0\\default"},
      {"explorer.exe elsewhere", {sessions->winlogon(1, 600), elsewhere}, "winsta0\\winlogon"},
  };
  sessions->fail_session_query(SystemError{31, "the system call failed without an error code"});
  for (const Case& c : cases) {
    sessions->set_processes(c.processes);
    ASSERT_FALSE(supervise_session_helper(supervisor)) << c.name;
    EXPECT_EQ(processes->commands.back().desktop, c.desktop) << c.name;
    supervisor.helper.reset();
  }
  const auto said = logs.find(base::log::Level::Warn, helpers_target,
                              "the console session's information is unavailable");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].field("error"), "the system call failed without an error code");
}

// With no Winlogon and no LocalSystem (Wine runs every process as one user), the helper takes the
// token of the console's own explorer.exe; elsewhere a missing Winlogon stays a failure.
TEST(ExplorerToken, OnlyWhereEveryProcessRunsAsOneUser) {
  SimulatedSessions sessions(windows_dir);
  auto other_session = sessions.explorer(2, 20);
  auto elsewhere = sessions.explorer(1, 21);
  elsewhere.image = std::filesystem::path("C:\\Users\\x") / "explorer.exe";
  auto token_session = sessions.explorer(1, 22);
  token_session.token = TokenFacts{false, 2};
  sessions.set_processes({other_session, elsewhere, token_session, sessions.explorer(1, 23)});
  const auto winlogon = windows_dir / "System32" / "winlogon.exe";
  auto token = find_explorer_token(sessions, winlogon, 1);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(sessions.duplicated(), 23u);

  ReadableLink link;
  RecordingProcesses processes;
  auto refused =
      launch_session_helper(sessions, processes, QUILLMERE_SESSION_HELPER_STUB, winlogon, link, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "open the console Winlogon token: console Winlogon token unavailable");

  base::log::TestSink logs;
  sessions.set_one_user(true);
  LaunchNotes notes;
  for (int i = 0; i < 2; ++i) {
    auto launched = launch_session_helper(sessions, processes, QUILLMERE_SESSION_HELPER_STUB,
                                          winlogon, link, 1, &notes);
    ASSERT_TRUE(launched) << launched.error().text();
    EXPECT_EQ(sessions.duplicated(), 23u);
  }
  EXPECT_EQ(
      logs.find(base::log::Level::Warn, helpers_target, "every process runs as one user").size(),
      1u);
}

TEST(WinlogonToken, CandidatesMustPassAllFiveTests) {
  SimulatedSessions sessions(windows_dir);
  const auto good = [&](std::uint32_t pid) { return sessions.winlogon(1, pid); };
  auto other_session = good(10);
  other_session.entry.session = 2;
  auto other_name = good(11);
  other_name.entry.name = "winlogon.com";
  auto not_system = good(12);
  not_system.entry.user_is_local_system = false;
  auto no_sid = good(13);
  no_sid.entry.user_is_local_system = std::nullopt;
  auto elsewhere = good(14);
  elsewhere.image = std::filesystem::path("C:\\Users\\x") / "winlogon.exe";
  auto no_image = good(15);
  no_image.image = std::nullopt;
  auto user_token = good(16);
  user_token.token = TokenFacts{false, 1};
  auto token_session = good(17);
  token_session.token = TokenFacts{true, 2};
  auto no_duplicate = good(18);
  no_duplicate.duplicate_fails = true;
  // Another letter case of the name and the image path still passes.
  auto upper = good(19);
  upper.entry.name = "WinLogon.EXE";
  upper.image = std::filesystem::path("c:\\windows") / "system32" / "WINLOGON.exe";
  sessions.set_processes({other_session, other_name, not_system, no_sid, elsewhere, no_image,
                          user_token, token_session, no_duplicate, upper, good(20)});
  const auto winlogon = windows_dir / "System32" / "winlogon.exe";
  ASSERT_TRUE(find_winlogon_token(sessions, winlogon, 1));
  EXPECT_EQ(sessions.duplicated(), 19u);

  sessions.set_processes({other_session, elsewhere, no_duplicate});
  auto none = find_winlogon_token(sessions, winlogon, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "open the console Winlogon token: console Winlogon token unavailable");
  EXPECT_EQ(exit_code_of(none.error()), 1168u);
}

TEST(HelperCommand, QuotedProgramAndTheDesktopOfTheSignInState) {
  EXPECT_EQ(helper_command("C:\\Program Files\\Quillmere\\quillmere-core.exe", true),
            (LaunchCommand{"C:\\Program Files\\Quillmere\\quillmere-core.exe",
                           "\"C:\\Program Files\\Quillmere\\quillmere-core.exe\" --windows-session",
                           "winsta0\\default"}));
  EXPECT_EQ(helper_command("q.exe", false).desktop, "winsta0\\winlogon");
}

// A process whose waits answer as told and record their durations.
class ScriptedProcess final : public HelperProcess {
 public:
  std::expected<void, SystemError> terminate() override { return {}; }
  std::expected<bool, SystemError> wait(std::uint32_t milliseconds) override {
    waits.push_back(milliseconds);
    return false;
  }
  std::uint32_t id() const override { return 1; }
  std::vector<std::uint32_t> waits;
};

TEST(SessionHelperWait, WholeMillisecondsCappedBelowInfinite) {
  SessionHelper helper{nullptr, std::make_unique<ScriptedProcess>(), 1};
  auto& process = static_cast<ScriptedProcess&>(*helper.process);
  (void)helper.wait(std::chrono::microseconds(1500));
  (void)helper.wait(std::chrono::seconds(5));
  (void)helper.wait(std::chrono::hours(24 * 60));
  EXPECT_EQ(process.waits, (std::vector<std::uint32_t>{1, 5000, 0xFFFFFFFE}));
}

// Helpers that end only when the test says so, and whose termination fails.
class StubbornProcesses final : public HelperProcesses {
 public:
  struct Process final : HelperProcess {
    explicit Process(std::shared_ptr<bool> ended) : ended(std::move(ended)) {}
    std::expected<void, SystemError> terminate() override {
      ++terminations;
      return std::unexpected(SystemError{5, "Access is denied."});
    }
    std::expected<bool, SystemError> wait(std::uint32_t) override { return *ended; }
    std::uint32_t id() const override { return 7; }
    std::shared_ptr<bool> ended;
    int terminations = 0;
  };
  std::expected<std::unique_ptr<HelperJob>, SystemError> create_job() override {
    return std::make_unique<HelperJob>();
  }
  std::expected<HelperPipe, SystemError> create_pipe(bool helper_reads) override {
    return real->create_pipe(helper_reads);
  }
  std::expected<std::unique_ptr<HelperProcess>, SystemError> create_process(
      const Token&, HelperJob&, const LaunchCommand&, PipeHandle, PipeHandle) override {
    ended.push_back(std::make_shared<bool>(false));
    return std::make_unique<Process>(ended.back());
  }
  std::shared_ptr<HelperProcesses> real = real_helper_processes();
  std::vector<std::shared_ptr<bool>> ended;
};

TEST_F(Supervision, AHelperThatDoesNotStopIsRetiredAndReapedLater) {
  auto stubborn = std::make_shared<StubbornProcesses>();
  supervisor.processes = stubborn;
  ASSERT_FALSE(supervise_session_helper(supervisor));
  sessions->set_processes({sessions->winlogon(1, 600), sessions->winlogon(2, 700)});
  sessions->set_session(2, SessionInfo{session_info_size, true});
  sessions->set_console(2);

  // Replaced: the termination fails, the job is closed, it still runs: retired, and the new
  // helper starts all the same.
  EXPECT_FALSE(supervise_session_helper(supervisor));
  EXPECT_TRUE(logs.contains(base::log::Level::Info, helpers_target, "Windows did not terminate"));
  EXPECT_TRUE(logs.contains(base::log::Level::Warn, helpers_target, "did not stop; retrying"));
  ASSERT_EQ(supervisor.retired.size(), 1u);
  EXPECT_FALSE(supervisor.retired[0].job);
  EXPECT_EQ(supervisor.helper->session, 2u);

  // Still running at the next step: told again; once ended it is reaped.
  EXPECT_FALSE(supervise_session_helper(supervisor));
  EXPECT_EQ(static_cast<StubbornProcesses::Process&>(*supervisor.retired[0].process).terminations,
            2);
  *stubborn->ended[0] = true;
  EXPECT_FALSE(supervise_session_helper(supervisor));
  EXPECT_TRUE(supervisor.retired.empty());
  EXPECT_TRUE(
      logs.contains(base::log::Level::Info, helpers_target, "the old session helper ended"));
}

}  // namespace
}  // namespace quillmere::service::windows_host
