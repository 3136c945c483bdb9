// Elevated children over a simulated system layer: the launch results, the exit codes of the
// installer, the service control and the unlock launcher, and their texts.

#include "quillmere/configurator_kit/elevated_child.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>

#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/configurator_kit/elevation.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"

namespace quillmere::configurator_kit {
namespace {

namespace fs = std::filesystem;

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return f.get();
}

class FinishedProcess final : public ElevatedProcess {
 public:
  explicit FinishedProcess(std::expected<std::int32_t, LaunchFailure> end) : end_(std::move(end)) {}
  std::optional<std::expected<std::int32_t, LaunchFailure>> wait(
      std::chrono::milliseconds) override {
    return end_;
  }
  void release() override {}

 private:
  std::expected<std::int32_t, LaunchFailure> end_;
};

// An installed copy in a folder of programs of its own; each start ends as the test says.
struct FakeSystem final : ElevationSystem {
  base::testing::TempFolder root;
  fs::path program = root.path() / "Quillmere" / std::string(InstallLayout::program_files()[0]);
  fs::path process = program;
  std::optional<LaunchFailure> refuse;                // the start fails
  std::expected<std::int32_t, LaunchFailure> end{0};  // how the child ends
  std::vector<std::string> lines;

  FakeSystem() {
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "program";
  }
  std::optional<fs::path> program_files_folder() const override { return root.path(); }
  std::optional<fs::path> running_program() const override { return process; }
  std::expected<std::unique_ptr<ElevatedProcess>, LaunchFailure> start_elevated(
      const fs::path& p, std::string_view line) override {
    EXPECT_EQ(p, program);
    lines.emplace_back(line);
    if (refuse) return std::unexpected(*refuse);
    return std::make_unique<FinishedProcess>(end);
  }
  void outcome(std::string_view text) {
    std::ofstream(program.parent_path() / std::string(outcome_file)) << text;
  }
};

const Loc& english() {
  static const Loc loc("en-US");
  return loc;
}

TEST(ElevatedChild, ReportsWhyTheChildDidNotStart) {
  struct Case {
    std::string name;
    bool elsewhere;
    std::optional<LaunchFailure> refuse;
    std::optional<InstallError> launch;
    std::vector<InstallStage> stages;
  };
  using S = InstallStage;
  const std::vector<Case> cases = {
      {"not the installed copy", true, {}, InstallError{InstallErrorCode::WrongLocation, {}}, {}},
      {"declined",
       false,
       LaunchFailure{1223, "The operation was canceled by the user"},
       InstallError{InstallErrorCode::Cancelled, {}},
       {S::AwaitingApproval}},
      {"no process",
       false,
       LaunchFailure{0, {}},
       InstallError{InstallErrorCode::Launch, {}},
       {S::AwaitingApproval}},
      {"refused",
       false,
       LaunchFailure{5, "Access is denied"},
       InstallError{InstallErrorCode::Launch, "Access is denied"},
       {S::AwaitingApproval}},
      {"started", false, {}, {}, {S::AwaitingApproval, S::Installing}},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    if (c.elsewhere) system.process = system.root.path() / "build" / "quillmere";
    system.refuse = c.refuse;
    std::vector<InstallStage> stages;
    const ChildResult result = run(ElevatedChild::run_async(
        system, "--windows-install-node", [&](InstallStage s) { stages.push_back(s); }, true));
    EXPECT_EQ(result.launch, c.launch) << c.name;
    EXPECT_EQ(stages, c.stages) << c.name;
    EXPECT_EQ(system.lines.size(), c.elsewhere ? 0u : 1u) << c.name;
  }
}

TEST(ElevatedChild, ReadsTheOutcomeOnlyOnRequestAndAfterAFailure) {
#ifdef _WIN32
  // The fake system writes its outcome file in text mode and places the program as a POSIX
  // build does; the Windows build's reading of the outcome is not covered by this fake.
  GTEST_SKIP() << "the fake system's outcome file follows POSIX conventions";
#endif
  FakeSystem system;
  system.outcome("  Access to the service manager was denied.\r\n");
  system.end = 15;
  EXPECT_EQ(run(ElevatedChild::run_async(system, "x", {}, true)),
            (ChildResult{std::nullopt, 15, "  Access to the service manager was denied.\r\n"}));
  EXPECT_EQ(run(ElevatedChild::run_async(system, "x", {}, false)),
            (ChildResult{std::nullopt, 15, std::nullopt}));
  system.end = 0;
  EXPECT_EQ(run(ElevatedChild::run_async(system, "x", {}, true)), ChildResult{});
  // The approval tool's own "declined" arrives as the child's end.
  system.end = std::unexpected(LaunchFailure{1223, {}});
  EXPECT_EQ(run(ElevatedChild::run_async(system, "x", {}, true)).launch,
            (InstallError{InstallErrorCode::Cancelled, {}}));
}

TEST(ElevatedChild, InstallerAndServiceControlResultsAndTexts) {
  struct Case {
    std::string name;
    std::optional<LaunchFailure> refuse;
    std::int32_t exit_code;
    std::string outcome;
    std::string install_text;  // "" for success
    std::string control_text;
  };
  const std::vector<Case> cases = {
      {"success", {}, 0, "stale", "", ""},
      {"busy with an outcome",
       {},
       16,
       "Another registration runs.\n",
       "The installation failed.\nAnother registration runs.",
       "The service could not be started.\nAnother registration runs."},
      {"a launch code as exit code",
       {},
       20,
       "",
       "The installation failed.",
       "The service could not be started."},
      {"cancel code as exit code",
       {},
       1223,
       "",
       "The installation failed.",
       "The service could not be started."},
      {"timed out", {}, 44, "", "The installation failed.", "The service did not answer in time."},
      {"missing file",
       {},
       13,
       "quillmere-portal.exe",
       "A Quillmere file is missing from Program Files. Reinstall Quillmere.\nquillmere-portal.exe",
       "The service could not be started.\nquillmere-portal.exe"},
      {"declined", LaunchFailure{1223, {}}, 0, "",
       "Installation was cancelled. Quillmere needs administrator approval to install its service.",
       "The start was cancelled. The Configurator needs administrator approval to start the "
       "service."},
      {"no start", LaunchFailure{2, "The file was not found"}, 0, "",
       "Windows could not start the installation.\nThe file was not found",
       "The service could not be started.\nThe file was not found"},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.refuse = c.refuse;
    system.end = c.exit_code;
    if (!c.outcome.empty()) system.outcome(c.outcome);
    const auto installed = run(ElevatedInstaller::run_async(system, "--windows-install-node", {}));
    const auto started = run(ElevatedServiceControl::run_async(system, "--windows-start-node", {}));
    EXPECT_EQ(installed ? InstallErrorText::text_for(english(), *installed) : "", c.install_text)
        << c.name;
    EXPECT_EQ(started ? ServiceControlText::text_for(english(), *started) : "", c.control_text)
        << c.name;
    if (c.name == "timed out") {
      EXPECT_TRUE(started->is_timeout());
    }
    if (c.name == "declined") {
      EXPECT_TRUE(installed->is_cancelled());
      EXPECT_EQ(started->code, ServiceControlCode::Unexpected);
      EXPECT_TRUE(started->cancelled);
    }
  }
  FakeSystem elsewhere;
  elsewhere.process = elsewhere.root.path() / "copy" / "quillmere";
  const auto installed = run(ElevatedInstaller::run_async(elsewhere, "--windows-install-node", {}));
  EXPECT_EQ(InstallErrorText::text_for(english(), *installed),
            "Open Quillmere from its folder in Program Files to install it.");
  const auto started =
      run(ElevatedServiceControl::run_async(elsewhere, "--windows-start-node", {}));
  EXPECT_EQ(started->code, ServiceControlCode::WrongLocation);
  EXPECT_EQ(installed->to_string(),
            "InstallError { Code = WrongLocation, Detail = , IsCancelled = False }");
  EXPECT_EQ(started->to_string(),
            "ServiceControlError { Code = WrongLocation, Detail = , Cancelled = False, IsTimeout = "
            "False }");
}

TEST(ElevatedChild, ExitCodesKeepOnlyTheirOwnRanges) {
  for (const std::int32_t code : {10, 11, 12, 13, 14, 15, 16, 17})
    EXPECT_EQ(static_cast<std::int32_t>(InstallError::from_exit_code(code, {}).code), code);
  for (const std::int32_t code : {0, 1, 9, 18, 19, 20, 40, 1223, -1})
    EXPECT_EQ(InstallError::from_exit_code(code, {}).code, InstallErrorCode::Unexpected) << code;
  for (const std::int32_t code : {40, 41, 42, 43, 44, 45})
    EXPECT_EQ(static_cast<std::int32_t>(ServiceControlError::from_exit_code(code, {}).code), code);
  for (const std::int32_t code : {0, 11, 39, 46, 1223})
    EXPECT_EQ(ServiceControlError::from_exit_code(code, "d"),
              (ServiceControlError{ServiceControlCode::Unexpected, "d", false}))
        << code;
}

TEST(ElevationLauncher, MapsTheChildToAnExitCode) {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string name;
    std::optional<LaunchFailure> refuse;
    std::expected<std::int32_t, LaunchFailure> end;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {"granted", {}, 0, 0},
      {"refused", {}, 50, 50},
      {"unreachable", {}, 51, 51},
      {"bad arguments", {}, 52, 52},
      {"cancelled", {}, 53, 53},
      {"launch failed", {}, 54, 54},
      {"an undefined code", {}, 7, 54},
      {"ended abnormally", {}, 134, 54},
      {"declined", LaunchFailure{1223, {}}, 0, 53},
      {"declined at the end", {}, std::unexpected(LaunchFailure{1223, {}}), 53},
      {"not started", LaunchFailure{2, "no file"}, 0, 54},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.refuse = c.refuse;
    system.end = c.end;
    EXPECT_EQ(run(ElevationHelper::launch_async(system, nonce)), c.expected) << c.name;
    EXPECT_EQ(system.lines, std::vector<std::string>{"--elevate-session " + nonce}) << c.name;
  }
  FakeSystem system;
  system.process = system.root.path() / "elsewhere";
  EXPECT_EQ(run(ElevationHelper::launch_async(system, nonce)), 54);
  // A malformed nonce starts nothing.
  for (const std::string& bad :
       std::vector<std::string>{"", "0011", nonce + "0", nonce.substr(1) + "g"}) {
    FakeSystem untouched;
    EXPECT_EQ(run(ElevationHelper::launch_async(untouched, bad)), 52) << bad;
    EXPECT_TRUE(untouched.lines.empty());
  }
}

TEST(ElevationHelper, NoncesAndTheChildsCommandLine) {
  EXPECT_TRUE(ElevationHelper::is_nonce("0123456789abcdefABCDEF0123456789"));
  EXPECT_TRUE(ElevationHelper::is_nonce("0123456789ABCDEF0123456789ABCDEF"));
  for (const std::string bad :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
        "0123456789abcdef0123456789abcdeg", "0123456789abcdef 123456789abcdef"})
    EXPECT_FALSE(ElevationHelper::is_nonce(bad)) << bad;

  EXPECT_EQ(ElevationHelper::try_run(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(ElevationHelper::try_run(std::vector<std::string>{"--demo"}), std::nullopt);
  // A wrong command line answers 52 before any pipe is opened (the pipe here does not exist,
  // which would take the 2 s connect limit and give 51).
  base::testing::TempFolder root;
  const std::string pipe = (root.path() / "absent.sock").string();
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const std::vector<std::vector<std::string>> wrong = {
      {"--elevate-session"},
      {"--elevate-session", nonce.substr(1)},
      {"--elevate-session", nonce + "0"},
      {"--elevate-session", nonce.substr(1) + "x"},
      {"--elevate-session", nonce, "extra"},
      {"--elevate-sessions", nonce},
  };
  for (const auto& arguments : wrong)
    EXPECT_EQ(run(ElevationHelper::run_async(arguments, pipe)), 52) << arguments.size();
}

}  // namespace
}  // namespace quillmere::configurator_kit
