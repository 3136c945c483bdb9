// The log set-ups run once per process, so each case that installs one runs in a child process
// of its own (a death test that exits normally) and the parent reads the files it left. The
// children set environment variables, so these run on Linux.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_folder.hpp"
#include "logging/log_file.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service/logging.hpp"

namespace quillmere::service::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::names;
using testing::touch;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files of the folder whose names start with `prefix` and are not in `before`.
std::vector<fs::path> new_files(const fs::path& folder, const std::set<std::string>& before,
                                std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!before.contains(name) && name.starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

class LogSetUp : public ::testing::Test {
 protected:
  base::testing::TempFolder folder;
};

TEST_F(LogSetUp, FileLogPrunesThenWritesInfoLinesWithoutTheTarget) {
  for (int i = 1; i <= 5; ++i) touch(folder.path() / fmt::format("service-{}.log", i), 100 - i);
  const auto before = names(folder.path());
  EXPECT_EXIT(
      {
        unsetenv("SPDLOG_LEVEL");
        init_file_log(folder.path(), "service");
        base::log::info("quillmere_core::windows_host", "Windows service stopped",
                        {base::log::field("error", "create the Node ready event: already exists")});
        base::log::debug("quillmere_core::windows_host", "hidden at the default level");
        std::exit(0);
      },
      ExitedWithCode(0), "");
  // Three old ones plus the new.
  const auto after = names(folder.path());
  EXPECT_EQ(after.size(), 4u);
  EXPECT_TRUE(after.contains("service-5.log") && after.contains("service-3.log"));
  const auto created = new_files(folder.path(), before, "service-");
  ASSERT_EQ(created.size(), 1u);
  const std::string text = read(created[0]);
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z info  "
                        "Windows service stopped error=\"create the Node ready event: already "
                        "exists\"\n"));
}

TEST_F(LogSetUp, ATakenNameIsRetriedWithANumberInsteadOfSilencingTheProcess) {
  EXPECT_EXIT(
      {
        const auto pid = current_process_id();
        std::ofstream(folder.path() / log_file_name("service", pid, 0)) << "earlier process\n";
        std::ofstream(folder.path() / log_file_name("service", pid, 1)) << "earlier process\n";
        init_file_log(folder.path(), "service");
        base::log::warn("quillmere_core", "still logged");
        std::exit(0);
      },
      ExitedWithCode(0), "");
  int earlier = 0, current = 0;
  for (const auto& e : fs::directory_iterator(folder.path())) {
    const std::string text = read(e.path());
    if (text == "earlier process\n") ++earlier;
    if (text.find("still logged") != std::string::npos) {
      ++current;
      EXPECT_THAT(e.path().filename().string(), ::testing::EndsWith("-2.log"));
    }
  }
  EXPECT_EQ(earlier, 2);
  EXPECT_EQ(current, 1);
}

TEST_F(LogSetUp, SpdlogLevelChoosesWhatTheFileShows) {
  EXPECT_EXIT(
      {
        setenv("SPDLOG_LEVEL", "warn,quillmere_core::mesh=debug,nonsense=loud", 1);
        init_file_log(folder.path(), "session");
        base::log::debug("quillmere_core::mesh::node", "mesh debug");
        base::log::info("quillmere_core::service", "service info");
        std::exit(0);
      },
      ExitedWithCode(0), "");
  const auto created = new_files(folder.path(), {}, "session-");
  ASSERT_EQ(created.size(), 1u);
  const std::string text = read(created[0]);
  EXPECT_THAT(text, HasSubstr("mesh debug"));
  EXPECT_THAT(text, Not(HasSubstr("service info")));
}

TEST_F(LogSetUp, InputDiagnosticsRecordOnlyTheSecureDesktopAndNoInput) {
  std::ofstream(folder.path() / input_diagnostics_marker) << "";
  EXPECT_EXIT(
      {
        setenv("SPDLOG_LEVEL", "trace", 1);
        init_session_log(folder.path());
        base::log::debug(secure_desktop_target, "Focus Node input rejected",
                         {base::log::field("error", "SendInput inserted 0 of 2 events"),
                          base::log::field("key", "65"), base::log::field("character", "a"),
                          base::log::field("text", "hunter2")});
        base::log::trace(secure_desktop_target, "too fine");
        base::log::error("quillmere_core", "other target");
        std::exit(0);
      },
      ExitedWithCode(0), "");
  EXPECT_TRUE(new_files(folder.path(), {}, "session-").empty());
  const auto created = new_files(folder.path(), {}, "input-diagnostics-");
  ASSERT_EQ(created.size(), 1u);
  const std::string text = read(created[0]);
  EXPECT_THAT(text, HasSubstr("Focus Node input rejected error=\"SendInput inserted 0 of 2"));
  for (const char* absent : {"key=", "character=", "hunter2", "too fine", "other target"})
    EXPECT_THAT(text, Not(HasSubstr(absent))) << absent;
}

TEST_F(LogSetUp, WithoutTheMarkerTheSessionHelperLogsToItsFile) {
  EXPECT_EXIT(
      {
        init_session_log(folder.path());
        base::log::info("quillmere_core", "session started");
        std::exit(0);
      },
      ExitedWithCode(0), "");
  EXPECT_TRUE(new_files(folder.path(), {}, "input-diagnostics-").empty());
  const auto created = new_files(folder.path(), {}, "session-");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(read(created[0]), HasSubstr("session started"));
}

TEST_F(LogSetUp, ConsoleLogIsColouredEvenWithNoColor) {
  const fs::path out = folder.path() / "stdout.txt";
  EXPECT_EXIT(
      {
        if (!std::freopen(out.string().c_str(), "w", stdout)) std::exit(2);
        setenv("NO_COLOR", "1", 1);
        unsetenv("SPDLOG_LEVEL");
        init_console_log();
        base::log::info("quillmere_core", "quillmere-core IPC listening on x");
        base::log::debug("quillmere_core", "not at the default level");
        std::fflush(stdout);
        std::exit(0);
      },
      ExitedWithCode(0), "");
  const std::string text = read(out);
  EXPECT_THAT(text, HasSubstr("\x1b["));
  EXPECT_THAT(text, HasSubstr(" quillmere-core IPC listening on x\n"));
  EXPECT_THAT(text, Not(HasSubstr("quillmere_core:")));
  EXPECT_THAT(text, Not(HasSubstr("not at the default level")));
}

}  // namespace
}  // namespace quillmere::service::logging
