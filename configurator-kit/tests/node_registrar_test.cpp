// The registrar over the scripted system: the steps of each operation in order, what a failure
// at each step leaves behind, the protection check, and the start and stop waits in virtual time.
#include "quillmere/configurator_kit/node_registrar.hpp"

#include <gtest/gtest.h>

#include "fake_registration_system.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::FakeRegistrationSystem;
using Calls = std::vector<std::string>;

const std::filesystem::path install = "/opt/Quillmere";

std::string program(std::string_view file) { return (install / std::string(file)).string(); }

InstallError install_error(InstallErrorCode code, std::optional<std::string> detail = {}) {
  return {code, std::move(detail)};
}
ServiceControlError control_error(ServiceControlCode code, std::optional<std::string> detail = {}) {
  return {code, std::move(detail), false};
}

TEST(NodeRegistrar, InstallWritesShortcutDataFolderServiceAndSchemeInThatOrder) {
  FakeRegistrationSystem system;
  NodeRegistrar registrar(system, install);
  EXPECT_EQ(registrar.install(), std::nullopt);
  EXPECT_EQ(system.calls,
            (Calls{"write_shortcut", "create_machine_data", "create_service", "write_scheme"}));
  EXPECT_EQ(system.shortcut_target, install / std::string(InstallLayout::configurator_file()));
  EXPECT_EQ(system.sddl, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(system.created);
  EXPECT_EQ(system.created->name, "Quillmere");
  EXPECT_EQ(system.created->binary_path,
            "\"" + program(InstallLayout::core_file()) + "\" --windows-service");
  EXPECT_EQ(system.created->start_type, ServiceStartType::Automatic);
  EXPECT_EQ(system.created->security_descriptor, std::nullopt);
  EXPECT_EQ(system.scheme, "\"" + program(InstallLayout::configurator_file()) + "\" \"%1\"");
}

TEST(NodeRegistrar, InstallRefusesARegisteredOrUnreadableServiceAndMissingFiles) {
  for (const ServiceState state : {ServiceState::Unknown, ServiceState::Stopped,
                                   ServiceState::Pending, ServiceState::Running}) {
    FakeRegistrationSystem system;
    system.state = state;
    EXPECT_EQ(NodeRegistrar(system, install).install(),
              install_error(InstallErrorCode::AlreadyRegistered));
    EXPECT_TRUE(system.calls.empty());
  }
  const std::string portal = InstallLayout::program_files()[2];
  FakeRegistrationSystem system;
  system.missing = {portal, InstallLayout::program_files()[1]};
  // The first missing file in the layout's order is named.
  EXPECT_EQ(NodeRegistrar(system, install).install(),
            install_error(InstallErrorCode::MissingFile, InstallLayout::program_files()[1]));
  system.missing = {portal};
  EXPECT_EQ(NodeRegistrar(system, install).install(),
            install_error(InstallErrorCode::MissingFile, portal));
  EXPECT_TRUE(system.calls.empty());
}

TEST(NodeRegistrar, AFailedInstallUndoesOnlyWhatItCreated) {
  struct Case {
    std::string name;
    std::string failing;
    bool shortcut_existed;
    bool data_existed;
    InstallErrorCode code;
    Calls undo;  // the calls after the failing one
  };
  const std::vector<Case> cases = {
      {"shortcut", "write_shortcut", false, false, InstallErrorCode::Shortcut, {}},
      {"data folder",
       "create_machine_data",
       false,
       false,
       InstallErrorCode::Registration,
       {"delete_shortcut"}},
      {"data folder, old shortcut",
       "create_machine_data",
       true,
       false,
       InstallErrorCode::Registration,
       {}},
      {"service",
       "create_service",
       false,
       false,
       InstallErrorCode::Registration,
       {"delete_machine_data", "delete_shortcut"}},
      {"service, old data folder",
       "create_service",
       false,
       true,
       InstallErrorCode::Registration,
       {"delete_shortcut"}},
      {"scheme",
       "write_scheme",
       false,
       false,
       InstallErrorCode::Registration,
       {"delete_service", "delete_machine_data", "delete_shortcut"}},
      {"scheme, both old",
       "write_scheme",
       true,
       true,
       InstallErrorCode::Registration,
       {"delete_service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistrationSystem system;
    system.shortcut = c.shortcut_existed;
    system.data_exists = c.data_existed;
    system.failures[c.failing] = "Could not do it: Access is denied. (5)";
    EXPECT_EQ(NodeRegistrar(system, install).install(),
              install_error(c.code, "Could not do it: Access is denied. (5)"));
    const auto failed_at = std::find(system.calls.begin(), system.calls.end(), c.failing);
    ASSERT_NE(failed_at, system.calls.end());
    EXPECT_EQ(Calls(failed_at + 1, system.calls.end()), c.undo);
  }
}

TEST(NodeRegistrar, AnUnprotectedDataFolderStopsTheInstallAndAFailingUndoIsAddedToTheDetail) {
  FakeRegistrationSystem system;
  system.data_exists = true;
  system.inspection.items[0].write_grant_sids.push_back("S-1-5-32-545");
  EXPECT_EQ(NodeRegistrar(system, install).install(),
            install_error(InstallErrorCode::Registration,
                          "Quillmere machine data is writable by an untrusted account."));
  // The new shortcut went again; the data folder that was there stays.
  EXPECT_EQ(system.calls, (Calls{"write_shortcut", "delete_shortcut"}));

  FakeRegistrationSystem failing;
  failing.failures["write_scheme"] = "first cause";
  failing.failures["delete_service"] = "service undo failed";
  failing.failures["delete_shortcut"] = "shortcut undo failed";
  EXPECT_EQ(NodeRegistrar(failing, install).install(),
            install_error(InstallErrorCode::Registration,
                          "first cause\nRollback of the service failed: service undo failed"
                          "\nRollback of the shortcut failed: shortcut undo failed"));
  // Every undo is tried, also after one failed.
  EXPECT_EQ(failing.calls,
            (Calls{"write_shortcut", "create_machine_data", "create_service", "write_scheme",
                   "delete_service", "delete_machine_data", "delete_shortcut"}));
}

TEST(NodeRegistrar, MachineDataProtection) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  const auto item = [](std::string owner, std::vector<std::string> writers, bool link = false) {
    return PathProtection{"/pd/quillmere/x", link, std::move(owner), std::move(writers)};
  };
  struct Case {
    std::string name;
    MachineDataInspection inspection;
    std::optional<std::string> failure;
  };
  const PathProtection folder{"/pd/quillmere", false, "S-1-5-32-544", {"S-1-5-18"}};
  const std::vector<Case> cases = {
      {"protected", {true, {folder, item("s-1-5-18", {"S-1-3-0", user})}}, std::nullopt},
      {"owned by the user", {true, {folder, item(user, {user})}}, std::nullopt},
      {"a file", {false, {}}, "The Quillmere machine data path must be a directory."},
      {"a link inside",
       {true, {folder, item("S-1-5-18", {}, true)}},
       "Quillmere machine data is redirected through a reparse point."},
      {"foreign owner",
       {true, {folder, item("S-1-22-1-65534", {})}},
       "Quillmere machine data has an unexpected owner."},
      {"no owner", {true, {item("", {})}}, "Quillmere machine data has an unexpected owner."},
      {"users may write",
       {true, {folder, item("S-1-5-18", {"S-1-5-18", "S-1-5-32-545"})}},
       "Quillmere machine data is writable by an untrusted account."},
      // The link is named before the owner, the owner before the writers.
      {"first violation wins",
       {true, {item("S-1-1-0", {"S-1-1-0"}, true)}},
       "Quillmere machine data is redirected through a reparse point."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistrationSystem system;
    system.user = user;
    system.inspection = c.inspection;
    auto checked = NodeRegistrar(system, install).assert_machine_data_protected();
    if (c.failure) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, *c.failure);
    } else {
      EXPECT_TRUE(checked) << checked.error().message;
    }
  }
  FakeRegistrationSystem unreadable;
  unreadable.failures["inspect_machine_data"] =
      "Could not read the Quillmere machine data permissions: x";
  EXPECT_EQ(NodeRegistrar(unreadable, install).assert_machine_data_protected().error().message,
            "Could not read the Quillmere machine data permissions: x");
}

TEST(NodeRegistrar, UpgradeRenewsShortcutAndSchemeOnly) {
  FakeRegistrationSystem absent;
  EXPECT_EQ(NodeRegistrar(absent, install).upgrade(),
            install_error(InstallErrorCode::NotRegistered));
  FakeRegistrationSystem system;
  system.state = ServiceState::Running;
  EXPECT_EQ(NodeRegistrar(system, install).upgrade(), std::nullopt);
  EXPECT_EQ(system.calls, (Calls{"write_shortcut", "write_scheme"}));
  system.failures["write_scheme"] = "no scheme";
  EXPECT_EQ(NodeRegistrar(system, install).upgrade(),
            install_error(InstallErrorCode::Registration, "no scheme"));
  system.failures["write_shortcut"] = "no shortcut";
  EXPECT_EQ(NodeRegistrar(system, install).upgrade(),
            install_error(InstallErrorCode::Shortcut, "no shortcut"));
}

TEST(NodeRegistrar, UninstallStopsDeletesAndRemovesTheRest) {
  FakeRegistrationSystem system;
  // Read once by the uninstall, then running (asked), stop-pending twice, stopped.
  system.states = {ServiceState::Running, ServiceState::Running, ServiceState::Pending,
                   ServiceState::Pending};
  system.state = ServiceState::Stopped;
  system.scheme = "";
  system.shortcut = true;
  EXPECT_EQ(NodeRegistrar(system, install).uninstall(), std::nullopt);
  EXPECT_EQ(system.calls, (Calls{"stop_service", "delete_service", "remove_firewall_rules",
                                 "delete_scheme", "delete_shortcut"}));
  EXPECT_EQ(system.waited, 1500ms);

  // Already gone: the rest is still removed; no scheme and no shortcut are not touched.
  FakeRegistrationSystem gone;
  EXPECT_EQ(NodeRegistrar(gone, install).uninstall(), std::nullopt);
  EXPECT_EQ(gone.calls, (Calls{"remove_firewall_rules"}));

  FakeRegistrationSystem unknown;
  unknown.state = ServiceState::Unknown;
  EXPECT_EQ(NodeRegistrar(unknown, install).uninstall(),
            install_error(InstallErrorCode::Registration,
                          "Could not read the Quillmere service registration."));
  EXPECT_TRUE(unknown.calls.empty());
}

TEST(NodeRegistrar, UninstallStopsAtTheFirstFailure) {
  FakeRegistrationSystem stuck;
  stuck.state = ServiceState::Running;
  EXPECT_EQ(NodeRegistrar(stuck, install).uninstall(),
            install_error(InstallErrorCode::Registration, "The Quillmere service did not stop."));
  EXPECT_EQ(stuck.calls, (Calls{"stop_service"}));
  EXPECT_EQ(stuck.waited, 15s);

  FakeRegistrationSystem firewall;
  firewall.scheme = "x";
  firewall.shortcut = true;
  firewall.failures["remove_firewall_rules"] =
      "Could not remove the Quillmere firewall rules: no policy";
  EXPECT_EQ(NodeRegistrar(firewall, install).uninstall(),
            install_error(InstallErrorCode::Registration,
                          "Could not remove the Quillmere firewall rules: no policy"));
  EXPECT_EQ(firewall.calls, (Calls{"remove_firewall_rules"}));

  FakeRegistrationSystem shortcut;
  shortcut.shortcut = true;
  shortcut.failures["delete_shortcut"] = "denied";
  EXPECT_EQ(NodeRegistrar(shortcut, install).uninstall(),
            install_error(InstallErrorCode::Shortcut, "denied"));
}

TEST(NodeRegistrar, StartWaitsForThePipeInVirtualTime) {
  struct Case {
    std::string name;
    ServiceState first;
    std::deque<ServiceState> later;
    std::deque<bool> answers;
    std::optional<ServiceControlError> result;
    Calls calls;
    std::chrono::milliseconds waited;
  };
  const std::vector<Case> cases = {
      {"answers at once", ServiceState::Stopped, {}, {true}, std::nullopt, {"start_service"}, 0ms},
      {"answers on the fourth probe",
       ServiceState::Stopped,
       {ServiceState::Pending},
       {false, false, false, true},
       std::nullopt,
       {"start_service"},
       1500ms},
      {"running, pipe not open yet: no start",
       ServiceState::Running,
       {},
       {false, true},
       std::nullopt,
       {},
       500ms},
      {"pending: no start", ServiceState::Pending, {}, {true}, std::nullopt, {}, 0ms},
      {"crashes at once",
       ServiceState::Stopped,
       {ServiceState::Stopped},
       {false},
       control_error(ServiceControlCode::Refused, "The Quillmere service stopped during startup."),
       {"start_service"},
       0ms},
      {"never opens its pipe",
       ServiceState::Stopped,
       {},
       {},
       control_error(ServiceControlCode::Timeout, "The Quillmere service did not open its pipe."),
       {"start_service"},
       30s},
      {"not registered",
       ServiceState::NotInstalled,
       {},
       {},
       control_error(ServiceControlCode::NotRegistered),
       {},
       0ms},
      {"unreadable",
       ServiceState::Unknown,
       {},
       {},
       control_error(ServiceControlCode::Refused, "Could not read the Quillmere service state."),
       {},
       0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistrationSystem system;
    system.states = c.later;
    system.states.push_front(c.first);
    // After the script the service runs (or, when crashing, stays stopped).
    system.state = c.later.empty() || c.later.back() != ServiceState::Stopped
                       ? ServiceState::Running
                       : ServiceState::Stopped;
    system.answers = c.answers;
    EXPECT_EQ(NodeRegistrar(system, install).start_service(), c.result);
    EXPECT_EQ(system.calls, c.calls);
    EXPECT_EQ(system.waited, c.waited);
  }
  FakeRegistrationSystem refused;
  refused.state = ServiceState::Stopped;
  refused.failures["start_service"] =
      "Could not start the Quillmere service: Access is denied. (5)";
  EXPECT_EQ(NodeRegistrar(refused, install).start_service(),
            control_error(ServiceControlCode::Refused,
                          "Could not start the Quillmere service: Access is denied. (5)"));
  EXPECT_EQ(refused.probes, 0);
}

TEST(NodeRegistrar, StopAsksOnceAndOnlyARunningService) {
  FakeRegistrationSystem system;
  // Start-pending twice (not asked), running (asked), stop-pending, then stopped.
  system.states = {ServiceState::Running, ServiceState::Pending, ServiceState::Pending,
                   ServiceState::Running, ServiceState::Pending};
  system.state = ServiceState::Stopped;
  EXPECT_EQ(NodeRegistrar(system, install).stop_service(), std::nullopt);
  EXPECT_EQ(system.calls, (Calls{"stop_service"}));
  EXPECT_EQ(system.waited, 2000ms);

  FakeRegistrationSystem ignores;
  ignores.state = ServiceState::Running;
  EXPECT_EQ(NodeRegistrar(ignores, install).stop_service(),
            control_error(ServiceControlCode::Timeout, "The Quillmere service did not stop."));
  EXPECT_EQ(ignores.calls, (Calls{"stop_service"}));
  EXPECT_EQ(ignores.waited, 15s);

  FakeRegistrationSystem refused;
  refused.state = ServiceState::Running;
  refused.failures["stop_service"] = "Could not stop the Quillmere service: denied (5)";
  EXPECT_EQ(NodeRegistrar(refused, install).stop_service(),
            control_error(ServiceControlCode::Refused,
                          "Could not stop the Quillmere service: denied (5)"));
  FakeRegistrationSystem stopped;
  stopped.state = ServiceState::Stopped;
  EXPECT_EQ(NodeRegistrar(stopped, install).stop_service(), std::nullopt);
  EXPECT_TRUE(stopped.calls.empty());
  FakeRegistrationSystem absent;
  EXPECT_EQ(NodeRegistrar(absent, install).stop_service(),
            control_error(ServiceControlCode::NotRegistered));
}

}  // namespace
}  // namespace quillmere::configurator_kit
