// The registration sub-commands run as real child processes from an install folder of their own
// machine: their exit codes, the outcome file, the guard's order, the lock, and the service
// program really started, answering on its socket, stopped and unregistered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quillmere/base/pipe_path.hpp"
#include "quillmere/base/testing/read_file.hpp"
#include "quillmere/base/testing/thread_pool.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"
#include "quillmere/configurator_kit/node_removal.hpp"
#include "quillmere/service/config.hpp"
#include "registration_fixture.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using base::testing::read_file;
using testing::Child;
using testing::Machine;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

struct Installed : ::testing::Test {
  Machine machine;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sub-commands need root";
    machine.install_programs();
  }
  void TearDown() override {
    // A service left running by a failed step is stopped.
    if (system) (void)system->stop_service();
  }

  std::optional<int> run(const std::vector<std::string>& arguments,
                         std::optional<uid_t> uid = std::nullopt, const fs::path& program = {}) {
    Child child(program.empty() ? machine.install / "quillmere" : program, arguments,
                machine.environment(), uid);
    return child.exit_code();
  }
  fs::path outcome() const { return machine.install / "install-error.txt"; }
  IRegistrationSystem& probe() {
    if (!system) system = linux_registration::make(machine.install, machine.paths(), 30s);
    return *system;
  }
  std::unique_ptr<IRegistrationSystem> system;
};

TEST_F(Installed, InstallStartStopUpgradeAndUnregisterTheRealService) {
  ASSERT_EQ(run({"--windows-install-node"}), 0);
  EXPECT_FALSE(fs::exists(outcome()));
  EXPECT_EQ(probe().query_service(), ServiceState::Stopped);
  EXPECT_TRUE(fs::exists(machine.paths().shortcut));
  EXPECT_EQ(probe().read_scheme().value(),
            "\"" + (machine.install / "quillmere").string() + "\" \"%1\"");
  const fs::path data = machine.paths().machine_data;
  struct stat st {};
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Installing again: already registered, and the outcome file holds no detail.
  EXPECT_EQ(run({"--windows-install-node"}), 12);
  EXPECT_EQ(read_file(outcome()), "");

  // The Node binds an ephemeral loopback port, so it meets no other test's Node.
  domain::NodeConfig config = service::config::defaults();
  config.bind = base::SocketAddr::v4({127, 0, 0, 1}, 0);
  ASSERT_TRUE(service::config::save(data, config));
  ASSERT_EQ(run({"--windows-start-node"}), 0) << read_file(outcome());
  EXPECT_FALSE(fs::exists(outcome()));
  EXPECT_EQ(probe().query_service(), ServiceState::Running);
  EXPECT_TRUE(node_answers_on(machine.socket.string(), 2s));
  // Started already: answered at once.
  EXPECT_EQ(run({"--windows-start-node"}), 0);

  EXPECT_EQ(run({"--windows-stop-node"}), 0);
  EXPECT_EQ(probe().query_service(), ServiceState::Stopped);
  EXPECT_FALSE(node_answers_on(machine.socket.string(), 2s));
  EXPECT_EQ(run({"--windows-stop-node"}), 0);
  EXPECT_EQ(run({"--windows-upgrade-node"}), 0);

  // Unregistering a running service stops it first; the data folder stays.
  ASSERT_EQ(run({"--windows-start-node"}), 0);
  ASSERT_EQ(run({"--windows-unregister-node"}), 0) << read_file(outcome());
  EXPECT_EQ(probe().query_service(), ServiceState::NotInstalled);
  EXPECT_FALSE(fs::exists(machine.paths().shortcut));
  EXPECT_EQ(probe().read_scheme().value(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(run({"--windows-unregister-node"}), 0);

  EXPECT_EQ(run({"--windows-upgrade-node"}), 17);
  EXPECT_EQ(run({"--windows-start-node"}), 42);
  EXPECT_EQ(run({"--windows-stop-node"}), 42);
  // A successful install after a failed one removes the outcome file.
  ASSERT_TRUE(fs::exists(outcome()));
  EXPECT_EQ(run({"--windows-install-node"}), 0);
  EXPECT_FALSE(fs::exists(outcome()));
}

TEST_F(Installed, ArgumentsThatAreNoSubCommand) {
  testing::write_text(outcome(), "earlier", fs::perms::owner_read | fs::perms::owner_write);
  // The install switch with more arguments: refused without any check or record.
  EXPECT_EQ(run({"--windows-install-node", "now"}), 1);
  EXPECT_EQ(read_file(outcome()), "earlier");
  EXPECT_EQ(probe().query_service(), ServiceState::NotInstalled);
  // The others only alone: no sub-command (the program's other handlers get them).
  for (const char* sub : {"--windows-stop-node", "--windows-start-node", "--windows-upgrade-node",
                          "--windows-unregister-node"})
    EXPECT_EQ(run({sub, "x"}), 2) << sub;
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"--Windows-Start-Node"}), 2);
}

TEST_F(Installed, TheGuardChecksElevationThenLocationThenTheLock) {
  // Another copy of the program, outside Program Files, that others may run.
  const fs::path elsewhere = machine.root / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere,
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_hard_link(machine.install / "quillmere", elsewhere / "quillmere");
  fs::permissions(machine.install,
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  EXPECT_EQ(run({"--windows-install-node"}, nobody), 10);
  EXPECT_EQ(run({"--windows-start-node"}, nobody), 40);
  // Not elevated comes before the wrong location.
  EXPECT_EQ(run({"--windows-stop-node"}, nobody, elsewhere / "quillmere"), 40);
  EXPECT_EQ(run({"--windows-install-node"}, std::nullopt, elsewhere / "quillmere"), 11);
  EXPECT_EQ(run({"--windows-start-node"}, std::nullopt, elsewhere / "quillmere"), 41);
  EXPECT_FALSE(fs::exists(outcome()));

  {
    auto held = hold_install_lock(machine.install);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(run({"--windows-install-node"}), 16);
    EXPECT_EQ(read_file(outcome()), "The process cannot access the file '" +
                                        (machine.install / "install.lock").string() +
                                        "' because it is being used by another process.");
    EXPECT_EQ(run({"--windows-start-node"}), 45);
    EXPECT_EQ(probe().query_service(), ServiceState::NotInstalled);
    // A wrong location is found before the lock is tried.
    EXPECT_EQ(run({"--windows-start-node"}, std::nullopt, elsewhere / "quillmere"), 41);
  }
  EXPECT_EQ(run({"--windows-install-node"}), 0);
}

TEST_F(Installed, OfTwoInstallsAtOnceOneInstalls) {
  // Both may overlap (the second finds the lock held) or follow each other (the second finds the
  // service registered); either way exactly one installs.
  for (int round = 0; round < 3; ++round) {
    Child first(machine.install / "quillmere", {"--windows-install-node"}, machine.environment());
    Child second(machine.install / "quillmere", {"--windows-install-node"}, machine.environment());
    const auto a = first.exit_code();
    const auto b = second.exit_code();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a == 0) + (*b == 0), 1) << *a << " " << *b;
    const int other = *a == 0 ? *b : *a;
    EXPECT_TRUE(other == 16 || other == 12) << other;
    ASSERT_EQ(run({"--windows-unregister-node"}), 0);
  }
}

TEST_F(Installed, AnElevatedConfiguratorRemovesTheRegistrationInProcess) {
  ASSERT_EQ(run({"--windows-install-node"}), 0);
  base::testing::ThreadPool pool{1};
  RegistrationHost host;
  host.is_elevated = [] { return true; };
  host.program_files = machine.program_files;
  host.program_path = machine.install / "quillmere";
  const auto paths = machine.paths();
  host.system = [paths](const fs::path& folder) {
    return linux_registration::make(folder, paths, 30s);
  };
  SystemNodeRegistration::Parts parts;
  parts.host = host;
  parts.system = host.system(machine.install);
  parts.blocking = pool.io.get_executor();
  // No elevated child is ever started.
  parts.elevated_installer = [](std::string) -> asio::awaitable<std::optional<InstallError>> {
    ADD_FAILURE() << "an elevated child";
    co_return std::nullopt;
  };
  parts.elevated_service_control =
      [](std::string) -> asio::awaitable<std::optional<ServiceControlError>> {
    ADD_FAILURE() << "an elevated child";
    co_return std::nullopt;
  };
  SystemNodeRegistration registration(base::default_pipe_name(), std::move(parts));
  EXPECT_EQ(registration.check_removal(), std::nullopt);
  EXPECT_TRUE(registration.service_registered());
  EXPECT_TRUE(registration.node_needs_start());
  // In-process the firewall-rule removal inherits this process's environment: its store is the
  // test machine's. The Node would start on the default socket, so only the removal runs here.
  ::setenv("ProgramData", machine.program_data.c_str(), 1);
  EXPECT_EQ(pool.run(registration.unregister_async()), std::nullopt);
  ::unsetenv("ProgramData");
  EXPECT_FALSE(registration.anything_registered());
  EXPECT_FALSE(fs::exists(outcome()));
  EXPECT_EQ(pool.run(registration.unregister_async()), std::nullopt);
}

}  // namespace
}  // namespace quillmere::configurator_kit
