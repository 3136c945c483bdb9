// Which old log files a new process of a role leaves in place, and the names of new ones.
#include "quillmere/service/logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "log_folder.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::service::logging {
namespace {

namespace fs = std::filesystem;

using testing::names;
using testing::touch;

TEST(LogPruning, KeepsTheThreeNewestOfTheRoleAndNothingElse) {
  base::testing::TempFolder folder;
  for (int i = 1; i <= 6; ++i) touch(folder.path() / fmt::format("service-{}.log", i), 100 - i);
  touch(folder.path() / "session-7.log", 1000);
  touch(folder.path() / "service-notes.txt", 1000);
  touch(folder.path() / "service-9.LOG", 1000);
  prune_logs(folder.path(), "service-");
  EXPECT_EQ(names(folder.path()),
            (std::set<std::string>{"service-4.log", "service-5.log", "service-6.log",
                                   "session-7.log", "service-notes.txt", "service-9.LOG"}));

  // Three or fewer: nothing goes, and an unreadable folder is no failure.
  prune_logs(folder.path(), "service-");
  EXPECT_EQ(names(folder.path()).size(), 6u);
  prune_logs(folder.path() / "missing", "service-");
}

TEST(LogPruning, EqualTimesAreOrderedByPath) {
  base::testing::TempFolder folder;
  const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  for (const char* name : {"session-b.log", "session-d.log", "session-a.log", "session-c.log"}) {
    std::ofstream(folder.path() / name) << "x";
    fs::last_write_time(folder.path() / name, when);
  }
  prune_logs(folder.path(), "session-");
  EXPECT_EQ(names(folder.path()),
            (std::set<std::string>{"session-b.log", "session-c.log", "session-d.log"}));
}

TEST(LogFileName, RoleAndProcessIdThenARetryNumber) {
  EXPECT_EQ(log_file_name("service", 4242, 0), "service-4242.log");
  EXPECT_EQ(log_file_name("session", 7, 2), "session-7-2.log");
}

}  // namespace
}  // namespace quillmere::service::logging
