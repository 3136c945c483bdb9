// The service host over the simulated service manager: the status reports, the controls, the
// exclusive Node ready event, the failures and their exit codes, and the stop path.
#include "quillmere/service/windows_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service/simulated_host.hpp"

namespace quillmere::service::windows_host {
namespace {

using namespace std::chrono_literals;

// Blocks until the stop signal was given or its sender went away.
void wait_for_stop(base::async::WatchReceiver<bool>& stop) {
  while (!stop.try_select()) std::this_thread::sleep_for(2ms);
}

class Host : public ::testing::Test {
 protected:
  Host() {
    sessions->set_console(no_console_session);  // no helper in these cases
  }
  HostParts parts(NodeThreadBody body) {
    return HostParts{manager, system,          sessions, real_helper_processes(),
                     {},      std::move(body), nullptr};
  }
  // Runs the service to its end on a thread of its own.
  std::thread run(NodeThreadBody body) {
    return std::thread(
        [p = parts(std::move(body))]() mutable { ASSERT_TRUE(dispatch_service(std::move(p))); });
  }
  NodeThreadBody until_stopped() {
    return [this](NodeThreadInputs in) -> std::expected<void, HostError> {
      wait_for_stop(in.stop);
      node_ended.store(true);
      return {};
    };
  }

  base::testing::TempFolder scope;
  base::log::TestSink logs;
  std::shared_ptr<SimulatedServiceManager> manager = std::make_shared<SimulatedServiceManager>();
  std::shared_ptr<SimulatedHostSystem> system = std::make_shared<SimulatedHostSystem>(
      SimulatedHostSystem::Options{std::nullopt, 10, "C:\\Windows", scope.path().string()});
  std::shared_ptr<SimulatedSessions> sessions = std::make_shared<SimulatedSessions>();
  std::atomic<bool> node_ended{false};
};

TEST_F(Host, StopIsRunningThenStopPendingThenStopped) {
  auto service = run(until_stopped());
  ASSERT_TRUE(manager->wait_for_state(service_running, 5s));
  EXPECT_EQ(manager->send_control(control_interrogate), 0u);
  EXPECT_EQ(manager->send_control(control_pause), 120u);
  EXPECT_EQ(manager->send_control(0x80), 120u);
  EXPECT_EQ(manager->reports().size(), 1u);
  EXPECT_EQ(manager->send_control(control_stop), 0u);
  service.join();
  EXPECT_TRUE(node_ended.load());
  EXPECT_EQ(manager->reports(),
            (std::vector<ServiceStatus>{
                {0x10, 4, 5, 0, 0, 0, 0}, {0x10, 3, 0, 0, 0, 1, 5000}, {0x10, 1, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(system->event_descriptors(), (std::vector<std::string>{"D:P(A;;GA;;;SY)(A;;GA;;;BA)"}));
  EXPECT_FALSE(logs.contains(base::log::Level::Error, host_target));
}

TEST_F(Host, ShutdownStopsLikeStop) {
  auto service = run(until_stopped());
  ASSERT_TRUE(manager->wait_for_state(service_running, 5s));
  EXPECT_EQ(manager->send_control(control_shutdown), 0u);
  service.join();
  EXPECT_EQ(manager->reports().back(), stopped_report(0));
}

TEST_F(Host, ASecondInstanceStopsWith183) {
  auto first = run(until_stopped());
  ASSERT_TRUE(manager->wait_for_state(service_running, 5s));

  auto second_manager = std::make_shared<SimulatedServiceManager>();
  HostParts second = parts(until_stopped());
  second.manager = second_manager;
  ASSERT_TRUE(dispatch_service(std::move(second)));
  EXPECT_EQ(second_manager->reports(), (std::vector<ServiceStatus>{stopped_report(183)}));
  const auto stopped = logs.find(base::log::Level::Error, host_target, "Windows service stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_THAT(stopped[0].field("error").value(),
              ::testing::StartsWith("create the Node ready event: "));

  manager->send_control(control_stop);
  first.join();
}

TEST_F(Host, TheNodeThreadEndingOnItsOwnStopsTheServiceWithItsCode) {
  struct Case {
    const char* name;
    NodeThreadBody body;
    std::string error;
    std::uint32_t exit_code;
  };
  const Case cases[] = {
      {"returned", [](NodeThreadInputs) -> std::expected<void, HostError> { return {}; },
       "the Windows Node stopped", 31},
      {"failed without a code",
       [](NodeThreadInputs) -> std::expected<void, HostError> {
         return std::unexpected(HostError::own("could not create the data folder"));
       },
       "could not create the data folder", 31},
      {"failed with a code",
       [](NodeThreadInputs) -> std::expected<void, HostError> {
         return std::unexpected(HostError{"open the pipe", "Access is denied.", 5});
       },
       "open the pipe: Access is denied.", 5},
      {"panicked",
       [](NodeThreadInputs) -> std::expected<void, HostError> { throw std::runtime_error("boom"); },
       "the Windows Node panicked", 31},
  };
  for (const Case& c : cases) {
    auto m = std::make_shared<SimulatedServiceManager>();
    HostParts p = parts(c.body);
    p.manager = m;
    logs.clear();
    ASSERT_TRUE(dispatch_service(std::move(p))) << c.name;
    const auto reports = m->reports();
    ASSERT_EQ(reports.size(), 2u) << c.name;
    EXPECT_EQ(reports[0], running_report()) << c.name;
    EXPECT_EQ(reports[1], stopped_report(c.exit_code)) << c.name;
    const auto stopped = logs.find(base::log::Level::Error, host_target, "Windows service stopped");
    ASSERT_EQ(stopped.size(), 1u) << c.name;
    EXPECT_EQ(stopped[0].field("error"), c.error) << c.name;
  }
}

TEST_F(Host, FailuresBeforeTheNodeStartsStopTheServiceAtOnce) {
  struct Case {
    const char* name;
    std::uint32_t windows_length;  // what GetSystemWindowsDirectoryW returns
    std::optional<SystemError> program_failure;
    std::string error;
    std::uint32_t exit_code;
  };
  const Case cases[] = {
      {"program path", 10, SystemError{2, "The system cannot find the file specified."},
       "find the service executable: The system cannot find the file specified.", 2},
      {"no windows directory", 0, std::nullopt,
       "find winlogon.exe: could not find the Windows system directory", 31},
      {"windows directory too long", 260, std::nullopt,
       "find winlogon.exe: could not find the Windows system directory", 31},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<SimulatedHostSystem>(SimulatedHostSystem::Options{
        std::nullopt, c.windows_length, "C:\\Windows", scope.path().string()});
    if (c.program_failure) s->fail_program_path(*c.program_failure);
    auto m = std::make_shared<SimulatedServiceManager>();
    HostParts p = parts(until_stopped());
    p.manager = m;
    p.system = s;
    logs.clear();
    ASSERT_TRUE(dispatch_service(std::move(p))) << c.name;
    EXPECT_EQ(m->reports(), (std::vector<ServiceStatus>{stopped_report(c.exit_code)})) << c.name;
    const auto stopped = logs.find(base::log::Level::Error, host_target, "Windows service stopped");
    ASSERT_EQ(stopped.size(), 1u) << c.name;
    EXPECT_EQ(stopped[0].field("error"), c.error) << c.name;
    EXPECT_FALSE(node_ended.load()) << c.name;
  }
}

TEST_F(Host, AFailedRunningReportStopsAndJoinsTheNodeBeforeReportingStopped) {
  std::atomic<bool> ended_before_stopped{false};
  SimulatedServiceManager::Options options;
  options.status_line = [&](const std::string& line) {
    if (line.find("state=1 ") != std::string::npos) ended_before_stopped.store(node_ended.load());
  };
  manager = std::make_shared<SimulatedServiceManager>(options);
  manager->fail_reports(service_running, SystemError{6, "The handle is invalid."});
  ASSERT_TRUE(dispatch_service(parts([this](NodeThreadInputs in) -> std::expected<void, HostError> {
    wait_for_stop(in.stop);
    std::this_thread::sleep_for(20ms);  // a Node that takes a moment to stop
    node_ended.store(true);
    return {};
  })));
  EXPECT_TRUE(ended_before_stopped.load());
  EXPECT_EQ(manager->reports(), (std::vector<ServiceStatus>{stopped_report(6)}));
  EXPECT_TRUE(logs.contains(base::log::Level::Error, host_target, "Windows service stopped"));
  EXPECT_EQ(logs.find(base::log::Level::Error, host_target)[0].field("error"),
            "report the service running: The handle is invalid.");
}

TEST_F(Host, AFailedStoppingReportStillStopsAndBecomesTheResult) {
  manager->fail_reports(service_stop_pending, SystemError{6, "The handle is invalid."});
  auto service = run(until_stopped());
  ASSERT_TRUE(manager->wait_for_state(service_running, 5s));
  manager->send_control(control_stop);
  service.join();
  EXPECT_TRUE(node_ended.load());
  EXPECT_EQ(manager->reports(), (std::vector<ServiceStatus>{running_report(), stopped_report(6)}));
}

TEST_F(Host, WithoutAControlHandlerNothingIsReported) {
  manager->fail_registration(SystemError{1063, "not a service"});
  ASSERT_TRUE(dispatch_service(parts(until_stopped())));
  EXPECT_TRUE(manager->reports().empty());
}

}  // namespace
}  // namespace quillmere::service::windows_host
