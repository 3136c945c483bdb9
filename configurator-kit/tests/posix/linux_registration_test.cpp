// The registration system of this build against the real file system and real processes: the
// desktop entries, the machine data folder's protection, the firewall-rule removal run of the
// service program (and of stand-ins that fail or hang), and the service manager's own child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillmere/base/testing/read_file.hpp"
#include "quillmere/configurator_kit/node_registrar.hpp"
#include "registration_fixture.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using base::testing::read_file;
using testing::Machine;
using testing::write_text;
namespace fs = std::filesystem;

// The scheme's command as read, "error: ..." for a failure.
std::optional<std::string> scheme_of(IRegistrationSystem& system) {
  auto read = system.read_scheme();
  return read ? *read : std::optional<std::string>("error: " + read.error().message);
}

std::unique_ptr<IRegistrationSystem> system_of(const Machine& machine,
                                               std::chrono::milliseconds limit = 30s) {
  return linux_registration::make(machine.install, machine.paths(), limit);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(LinuxRegistration, SchemeAndShortcutAreWrittenAndReadBack) {
  Machine machine;
  auto system = system_of(machine);
  EXPECT_EQ(scheme_of(*system), std::optional<std::string>());
  // A folder with a blank, as Program Files has: quoted in the command.
  const std::string command = "\"/opt/Quill mere/quillmere\" \"%1\"";
  ASSERT_TRUE(system->write_scheme("\"/other/program\" \"%1\""));
  ASSERT_TRUE(system->write_scheme(command));
  EXPECT_EQ(scheme_of(*system), std::optional<std::string>(command));
  const std::string entry = read_file(machine.paths().scheme);
  EXPECT_NE(entry.find("\nExec=\"/opt/Quill mere/quillmere\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quillmere;\n"), std::string::npos) << entry;
  EXPECT_EQ(mode_of(machine.paths().scheme), 0644u);
  // An entry without a command: a scheme without a usable command.
  write_text(machine.paths().scheme, "[Desktop Entry]\n", fs::perms::owner_read);
  EXPECT_EQ(scheme_of(*system), std::optional<std::string>(""));
  EXPECT_TRUE(system->delete_scheme());
  EXPECT_TRUE(system->delete_scheme());
  EXPECT_EQ(scheme_of(*system), std::optional<std::string>());

  EXPECT_FALSE(system->shortcut_exists());
  ASSERT_TRUE(system->write_shortcut("/opt/Quill mere/quillmere"));
  ASSERT_TRUE(system->write_shortcut("/opt/Quill mere/quillmere"));
  EXPECT_TRUE(system->shortcut_exists());
  EXPECT_EQ(
      read_file(machine.paths().shortcut),
      "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=\"/opt/Quill mere/quillmere\"\n");
  EXPECT_EQ(mode_of(machine.paths().shortcut), 0644u);
  EXPECT_TRUE(system->delete_shortcut());
  EXPECT_TRUE(system->delete_shortcut());
  EXPECT_FALSE(system->shortcut_exists());
}

TEST(LinuxRegistration, MachineDataIsMadeForTheSystemAloneAndTamperingIsFound) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> tamper;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a link inside", [](const fs::path& data) { fs::create_symlink("/etc", data / "portals"); },
       "Quillmere machine data is redirected through a reparse point."},
      {"a file of another user",
       [](const fs::path& data) {
         write_text(data / "config.json", "{}", fs::perms::owner_read | fs::perms::owner_write);
         ASSERT_EQ(::chown((data / "config.json").c_str(), 65534, 65534), 0);
       },
       "Quillmere machine data has an unexpected owner."},
      {"a folder its group may write",
       [](const fs::path& data) {
         fs::create_directory(data / "portals");
         fs::permissions(data / "portals", fs::perms::owner_all | fs::perms::group_all);
         ASSERT_EQ(::chown((data / "portals").c_str(), 0, 65534), 0);
       },
       "Quillmere machine data is writable by an untrusted account."},
      {"the folder open to everyone",
       [](const fs::path& data) { fs::permissions(data, fs::perms::all); },
       "Quillmere machine data is writable by an untrusted account."},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    auto system = system_of(machine);
    ASSERT_FALSE(system->machine_data_exists());
    ASSERT_TRUE(system->create_machine_data(machine_data_sddl));
    EXPECT_EQ(mode_of(machine.paths().machine_data), 0700u);
    NodeRegistrar registrar(*system, machine.install);
    ASSERT_TRUE(registrar.assert_machine_data_protected());
    c.tamper(machine.paths().machine_data);
    auto checked = registrar.assert_machine_data_protected();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.failure);
  }

  Machine machine;
  auto system = system_of(machine);
  const fs::path data = machine.paths().machine_data;
  // A link in place of the folder, and a file in place of it.
  fs::create_directory(machine.root / "elsewhere");
  fs::create_directory_symlink(machine.root / "elsewhere", data);
  EXPECT_EQ(NodeRegistrar(*system, machine.install).assert_machine_data_protected().error().message,
            "Quillmere machine data is redirected through a reparse point.");
  fs::remove(data);
  write_text(data, "", fs::perms::owner_read);
  auto inspected = system->inspect_machine_data();
  ASSERT_TRUE(inspected);
  EXPECT_FALSE(inspected->is_directory);
  EXPECT_TRUE(system->machine_data_exists());
  fs::remove(data);
  // Deleting is not recursive.
  ASSERT_TRUE(system->create_machine_data(machine_data_sddl));
  write_text(data / "mesh.json", "{}", fs::perms::owner_read);
  auto deleted = system->delete_machine_data();
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().message.find("Directory not empty"), std::string::npos);
  fs::remove(data / "mesh.json");
  EXPECT_TRUE(system->delete_machine_data());
  EXPECT_FALSE(system->machine_data_exists());
}

TEST(LinuxRegistration, FirewallRulesAreRemovedByTheServiceProgramWithItsOwnTexts) {
  Machine machine;
  machine.install_programs();
  // The removal's store is the service's default one, in its data folder.
  fs::create_directories(machine.program_data / "quillmere");
  ::setenv("ProgramData", machine.program_data.c_str(), 1);
  auto system = system_of(machine);
  const auto removed = system->remove_firewall_rules();
  EXPECT_TRUE(removed) << removed.error().message;

  write_text(machine.program_data / "quillmere" / "simulated-firewall.json", "not json",
             fs::perms::owner_read | fs::perms::owner_write);
  const auto failed = system->remove_firewall_rules();
  ::unsetenv("ProgramData");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Could not remove the Quillmere firewall rules: "))
      << failed.error().message;
  EXPECT_FALSE(failed.error().message.ends_with("\n"));
}

TEST(LinuxRegistration, FirewallRemovalStandInsThatFailOrHang) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"success text ignored", "echo 'Removed 2 Quillmere firewall rule(s).'\nexit 0\n",
       std::nullopt},
      {"exit 1, nothing said", "exit 1\n",
       "Removing the Quillmere firewall rules failed (exit code 1)."},
      {"its reason, trimmed", "echo 'out' \nprintf '  Could not remove: x \\n\\n' >&2\nexit 3\n",
       "Could not remove: x"},
      {"hangs", "exec sleep 30\n", "Removing the Quillmere firewall rules did not finish."},
      {"reads no input", "cat\nexit 0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    write_text(machine.install / "quillmere-core", "#!/bin/sh\n" + c.script, fs::perms::owner_all);
    auto system = system_of(machine, 300ms);
    const auto began = std::chrono::steady_clock::now();
    const auto removed = system->remove_firewall_rules();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    if (c.failure) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().message, *c.failure);
    } else {
      EXPECT_TRUE(removed) << removed.error().message;
    }
  }
  // Nothing installed: nothing to run.
  Machine empty;
  EXPECT_TRUE(system_of(empty)->remove_firewall_rules());
}

TEST(LinuxRegistration, TheServiceManagerRunsTheServiceAsItsOwnChild) {
  Machine machine;
  auto system = system_of(machine);
  EXPECT_EQ(system->query_service(), ServiceState::NotInstalled);
  // A stand-in that reports running at once, then waits to be stopped.
  const fs::path program = machine.root / "stand in";
  write_text(program,
             "#!/bin/sh\necho \"service status: state=4 controls=5 arguments=$1\"\nexec sleep 30\n",
             fs::perms::owner_all);
  const ServiceDefinition definition{"Quillmere", "\"" + program.string() + "\" --windows-service",
                                     ServiceStartType::Automatic, std::nullopt};
  ASSERT_TRUE(system->create_service(definition));
  EXPECT_EQ(system->create_service(definition).error().message,
            "Could not create the Quillmere service: The specified service already exists. (1073)");
  auto custom = definition;
  custom.security_descriptor = "D:P";
  EXPECT_EQ(system->create_service(custom).error().message,
            "A custom service security descriptor is not supported.");
  EXPECT_EQ(system->query_service(), ServiceState::Stopped);
  EXPECT_TRUE(system->stop_service());

  ASSERT_TRUE(system->start_service());
  for (int i = 0; i < 1000 && system->query_service() != ServiceState::Running; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(system->query_service(), ServiceState::Running);
  EXPECT_NE(
      read_file(machine.paths().services / "Quillmere.out").find("arguments=--windows-service"),
      std::string::npos);
  EXPECT_FALSE(system->start_service());
  ASSERT_TRUE(system->stop_service());
  for (int i = 0; i < 1000 && system->query_service() != ServiceState::Stopped; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(system->query_service(), ServiceState::Stopped);
  ASSERT_TRUE(system->delete_service());
  EXPECT_EQ(system->query_service(), ServiceState::NotInstalled);
  EXPECT_FALSE(system->delete_service());
}

}  // namespace
}  // namespace quillmere::configurator_kit
