// The Configurator's crash reports: when the client runs, and what a report keeps.
#include "quillmere/configurator_kit/crash_reporter.hpp"

#include <gtest/gtest.h>

namespace quillmere::configurator_kit {
namespace {

using CrashReporting = CrashReportingConsent;

struct RecordingBackend : CrashBackend {
  std::vector<std::string> calls;
  void start() override { calls.push_back("start"); }
  void close() override { calls.push_back("close"); }
};

TEST(CrashReporterUpdate, RunsExactlyWhileConnectedAllowedAndOn) {
  RecordingBackend backend;
  CrashReporter reporter(backend);
  struct Step {
    const char* name;
    std::optional<CrashReporting> answer;
    bool connected;
    bool running;
    std::vector<std::string> calls;  // all calls so far
  };
  const Step steps[] = {
      {"no configuration yet", std::nullopt, true, false, {}},
      {"on while the service is unreachable", CrashReporting::On, false, false, {}},
      {"the connection comes up", CrashReporting::On, true, true, {"start"}},
      {"the same again starts nothing", CrashReporting::On, true, true, {"start"}},
      {"the answer turns off", CrashReporting::Off, true, false, {"start", "close"}},
      {"off again closes nothing", CrashReporting::Off, true, false, {"start", "close"}},
      {"on again", CrashReporting::On, true, true, {"start", "close", "start"}},
      {"the connection is lost",
       CrashReporting::On,
       false,
       false,
       {"start", "close", "start", "close"}},
      {"unanswered", CrashReporting::Unanswered, true, false, {"start", "close", "start", "close"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    reporter.update(s.answer, s.connected);
    EXPECT_EQ(reporter.running(), s.running);
    EXPECT_EQ(backend.calls, s.calls);
  }
}

TEST(CrashReporterUpdate, FromTheNodeModelsLinkAndConfiguration) {
  RecordingBackend backend;
  CrashReporter reporter(backend);
  NodeSlices slices;
  reporter.update(NodeLink::Connected, slices);  // no configuration yet
  EXPECT_FALSE(reporter.running());
  NodeConfig config;
  config.crash_reporting = CrashReporting::On;
  slices.node_config = config;
  reporter.update(NodeLink::Connecting, slices);
  EXPECT_FALSE(reporter.running());
  reporter.update(NodeLink::Connected, slices);
  EXPECT_TRUE(reporter.running());
  reporter.update(NodeLink::Unreachable, slices);
  EXPECT_FALSE(reporter.running());
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"start", "close"}));
}

TEST(CrashReporterUpdate, NeverRunsWhenNotAllowed) {
  RecordingBackend backend;
  CrashReporter reporter(backend, false);
  reporter.update(CrashReporting::On, true);
  EXPECT_FALSE(reporter.running());
  EXPECT_TRUE(backend.calls.empty());
}

base::error_report::Event full_event() {
  base::error_report::Event e = base::error_report::make_event("fatal", "the list broke");
  e.user = "alice";
  e.server_name = "ALICE-DESK";
  e.request = "https://example.invalid/x";
  e.breadcrumbs = {"clicked"};
  e.tags = {{"kept", "yes"}};
  e.debug_images = {
      {"C:\\Program Files\\Quillmere\\Quillmere.exe", "C:\\Users\\alice\\build\\Quillmere.pdb"},
      {"/home/alice/lib/libkit.so", "libkit.debug"},
      {"", ""}};
  return e;
}

TEST(CrashScrub, DropsEverythingWhileClosedAndTheUsersTracesOtherwise) {
  SentryBackend::Settings settings;
  settings.dsn.clear();  // nothing leaves the test
  SentryBackend backend(settings);
  EXPECT_FALSE(SentryBackend::enabled());
  EXPECT_FALSE(SentryBackend::scrub(full_event()));

  backend.start();
  ASSERT_TRUE(SentryBackend::enabled());
  const auto kept = SentryBackend::scrub(full_event());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->user || kept->server_name || kept->request);
  EXPECT_TRUE(kept->breadcrumbs.empty());
  EXPECT_EQ(kept->message, "the list broke");
  EXPECT_EQ(kept->tags.at("kept"), "yes");
  EXPECT_EQ(kept->debug_images,
            (std::vector<base::error_report::DebugImage>{
                {"Quillmere.exe", "Quillmere.pdb"}, {"libkit.so", "libkit.debug"}, {"", ""}}));

  backend.close();
  EXPECT_FALSE(SentryBackend::scrub(full_event()));
  backend.capture_unhandled(std::make_exception_ptr(std::runtime_error("late")));  // no client
}

TEST(CrashRelease, TheProductVersionUpToItsFirstPlus) {
  EXPECT_EQ(SentryBackend::release_of("1.4.2+abc.7+x"), "1.4.2");
  EXPECT_EQ(SentryBackend::release_of("1.4.2"), "1.4.2");
  EXPECT_EQ(SentryBackend::release_of(""), "unknown");
  EXPECT_EQ(SentryBackend::release_of(std::nullopt), "unknown");
  EXPECT_EQ(SentryBackend::release(), "0.1.0");
}

}  // namespace
}  // namespace quillmere::configurator_kit
