// Whether crash reporting starts, and the dump a fatal signal leaves. The client and the active
// flag are process-wide, so each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/platform/windows/toast.hpp"
#include "quillmere/service/config.hpp"
#include "quillmere/service/crash_reporting.hpp"

namespace quillmere::service::crash_reporting {
namespace {

namespace fs = std::filesystem;

class CrashStart : public ::testing::Test {
 protected:
  void answer(domain::CrashReporting a) {
    domain::NodeConfig c = config::defaults();
    c.crash_reporting = a;
    ASSERT_TRUE(config::save(data.path(), c));
  }
  base::testing::TempFolder data;
};

TEST_F(CrashStart, WithoutConsentNothingStarts) {
  for (auto a : {domain::CrashReporting::unanswered, domain::CrashReporting::off}) {
    answer(a);
    EXPECT_EXIT(
        {
          const bool started = init("service", data.path()).has_value();
          const bool handed_on = platform::windows::windows_notify::crash_consent() == "on";
          std::exit(started || active() || handed_on ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_FALSE(fs::exists(data.path() / "crashes"));
  EXPECT_EXIT(
      {
        const bool started = init_toast("toast", data.path() / "toast", "off").has_value();
        std::exit(started || active() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(data.path() / "toast"));
}

TEST_F(CrashStart, WithConsentTheClientStartsAndAFatalSignalLeavesADump) {
  answer(domain::CrashReporting::on);
  EXPECT_EXIT(
      {
        auto guard = init("session", data.path());
        if (!guard || !active()) std::exit(1);
        // A toast helper started from here runs with crash reporting too.
        if (platform::windows::windows_notify::crash_consent() != "on") std::exit(2);
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const fs::path folder = data.path() / "crashes" / "session";
  ASSERT_TRUE(fs::is_directory(folder));
  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(folder)) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  std::ifstream in(dumps[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("quillmere crash dump\nrelease 0.1.0\nsignal 11\n"), std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace quillmere::service::crash_reporting
