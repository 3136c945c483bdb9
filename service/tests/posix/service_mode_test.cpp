// quillmere-core --windows-service run for real in the foreground: its status reports on standard
// output, SIGTERM as the stop control, the exclusive Node ready event, its log file.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core_process.hpp"
#include "quillmere/base/testing/read_file.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service/config.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CoreProcess;
using ::testing::HasSubstr;

constexpr std::string_view running =
    "service status: state=4 controls=5 exit_code=0 specific_exit_code=0 check_point=0 "
    "wait_hint=0 type=16";
constexpr std::string_view stopping =
    "service status: state=3 controls=0 exit_code=0 specific_exit_code=0 check_point=1 "
    "wait_hint=5000 type=16";
constexpr std::string_view stopped =
    "service status: state=1 controls=0 exit_code=0 specific_exit_code=0 check_point=0 "
    "wait_hint=0 type=16";

using base::testing::read_file;

// A service with its own ProgramData, socket and ephemeral Mesh port.
struct ServiceFolder {
  explicit ServiceFolder(const fs::path& root)
      : program_data(root / "pd"), socket(root / "q.sock") {
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    domain::NodeConfig c;
    c.node_id = "service-node";
    c.bind = *base::SocketAddr::parse("127.0.0.1:0");
    EXPECT_TRUE(config::save(data(), c));
  }
  fs::path data() const { return program_data / "quillmere"; }
  std::vector<std::string> environment() const {
    return {"ProgramData=" + program_data.string(), "QUILLMERE_IPC=" + socket.string(),
            "SPDLOG_LEVEL=info", "QUILLMERE_UPDATE_URL="};
  }
  std::vector<fs::path> logs(std::string_view prefix = "service-") const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with(prefix) && e.path().extension() == ".log")
        out.push_back(e.path());
    return out;
  }
  fs::path program_data;
  fs::path socket;
};

TEST(ServiceMode, SigtermIsAStopAndTheReportsFollowInOrder) {
  base::testing::TempFolder root;
  ServiceFolder service(root.path());
  CoreProcess core({"--windows-service", "ignored"}, service.environment());
  ASSERT_TRUE(core.started());
  ASSERT_TRUE(core.wait_for_output_text(running, 20s)) << core.output() << core.error();
  // The pipe opens once the Node has started.
  for (int i = 0; i < 500 && !fs::exists(service.socket); ++i) ::usleep(10'000);
  EXPECT_TRUE(fs::exists(service.socket));
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(10s), 0) << core.output() << core.error();
  EXPECT_EQ(core.output(), fmt::format("{}\n{}\n{}\n", running, stopping, stopped));
  EXPECT_FALSE(fs::exists(service.socket));

  const auto logs = service.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].filename(), fmt::format("service-{}.log", core.pid()));
  const std::string log = read_file(logs[0]);
  EXPECT_THAT(log, HasSubstr("Windows Node started; opening the Configurator pipe"));
  EXPECT_THAT(log, HasSubstr("Configurator pipe open; Windows Node ready"));
}

// On a fresh machine the data folder does not exist yet when the service opens its log.
TEST(ServiceMode, TheFirstStartOnAFreshMachineWritesItsLog) {
  base::testing::TempFolder root;
  const fs::path program_data = root.path() / "pd";
  fs::create_directories(program_data);
  const fs::path socket = root.path() / "q.sock";
  CoreProcess core({"--windows-service", "ignored"},
                   {"ProgramData=" + program_data.string(), "QUILLMERE_IPC=" + socket.string(),
                    "SPDLOG_LEVEL=info", "QUILLMERE_UPDATE_URL="});
  ASSERT_TRUE(core.started());
  ASSERT_TRUE(core.wait_for_output_text(running, 20s)) << core.output() << core.error();
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(10s), 0) << core.output() << core.error();
  const fs::path log = program_data / "quillmere" / fmt::format("service-{}.log", core.pid());
  ASSERT_TRUE(fs::exists(log));
  EXPECT_THAT(read_file(log), HasSubstr("Windows Node started; opening the Configurator pipe"));
}

// The children of a process, from every one of its threads.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  const fs::path tasks = fs::path("/proc") / std::to_string(parent) / "task";
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator(tasks, ignored)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// Polls the service's log until `text` appears `count` times, for up to 20 s.
bool log_shows(const ServiceFolder& service, std::string_view text, std::size_t count) {
  for (int i = 0; i < 2000; ++i) {
    const auto logs = service.logs();
    if (logs.size() == 1) {
      const std::string log = read_file(logs[0]);
      std::size_t seen = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
      if (seen >= count) return true;
    }
    ::usleep(10'000);
  }
  return false;
}

TEST(ServiceMode, TheNodeCapturesThroughTheSessionHelperAndThenItsSuccessor) {
  base::testing::TempFolder root;
  ServiceFolder service(root.path());
  CoreProcess core({"--windows-service"}, service.environment());
  ASSERT_TRUE(core.wait_for_output_text(running, 20s)) << core.output() << core.error();
  constexpr std::string_view started = "capture started in the session desktop";
  ASSERT_TRUE(log_shows(service, started, 1));

  const auto helpers = children_of(core.pid());
  ASSERT_EQ(helpers.size(), 1u);
  ::kill(helpers[0], SIGKILL);
  // Whichever notices the helper's end first, the link (which logs "session desktop
  // disconnected") or the supervisor reaping it (which detaches the link without that line), the
  // supervisor starts a successor and the Node starts capture in it.
  ASSERT_TRUE(log_shows(service, started, 2)) << read_file(service.logs()[0]);
  const auto successors = children_of(core.pid());
  ASSERT_EQ(successors.size(), 1u);
  EXPECT_NE(successors[0], helpers[0]);

  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(10s), 0) << core.output() << core.error();
}

TEST(ServiceMode, ASecondInstanceReports183AndLogsWhy) {
  base::testing::TempFolder root;
  ServiceFolder service(root.path());
  CoreProcess first({"--windows-service"}, service.environment());
  ASSERT_TRUE(first.wait_for_output_text(running, 20s)) << first.output() << first.error();

  CoreProcess second({"--windows-service"}, service.environment());
  EXPECT_EQ(second.wait_exit(10s), 0) << second.error();
  EXPECT_EQ(second.output(),
            "service status: state=1 controls=0 exit_code=183 specific_exit_code=0 "
            "check_point=0 wait_hint=0 type=16\n");
  const std::string log = read_file(service.data() / fmt::format("service-{}.log", second.pid()));
  EXPECT_THAT(log, HasSubstr("Windows service stopped error=\"create the Node ready event: "));

  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(10s), 0);
  EXPECT_THAT(first.output(), HasSubstr(stopped));
}

TEST(ServiceMode, StartingPrunesTheServiceLogsToThreePlusTheNew) {
  base::testing::TempFolder root;
  ServiceFolder service(root.path());
  for (int i = 1; i <= 5; ++i) {
    const fs::path old = service.data() / fmt::format("service-{}.log", i);
    std::ofstream(old) << "old\n";
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::minutes(10 - i));
  }
  std::ofstream(service.data() / "session-9.log") << "old\n";
  CoreProcess core({"--windows-service"}, service.environment());
  ASSERT_TRUE(core.wait_for_output_text(running, 20s)) << core.output() << core.error();
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(10s), 0);
  std::set<std::string> names;
  for (const auto& p : service.logs()) names.insert(p.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"service-3.log", "service-4.log", "service-5.log",
                                          fmt::format("service-{}.log", core.pid())}));
  EXPECT_EQ(service.logs("session-").size(), 1u);
}

TEST(ServiceMode, WithoutADataFolderTheModeFails) {
  // "ProgramData" names a file: the data folder cannot be made, the Node thread fails and the
  // service stops with it.
  base::testing::TempFolder root;
  std::ofstream(root.path() / "file") << "x";
  CoreProcess core({"--windows-service"}, {"ProgramData=" + (root.path() / "file").string(),
                                           "QUILLMERE_IPC=" + (root.path() / "q.sock").string()});
  EXPECT_EQ(core.wait_exit(20s), 0) << core.error();
  EXPECT_THAT(core.output(), HasSubstr(running));
  EXPECT_THAT(core.output(), HasSubstr("state=1 controls=0 exit_code=31"));
}

}  // namespace
}  // namespace quillmere::service
