// The removal mode in a process of its own: it finds the rules an earlier process left in the
// firewall's store, removes the own group's and prints its line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "quillmere/base/testing/child_process.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service/firewall.hpp"
#include "quillmere/service/windows_network_access.hpp"

extern char** environ;

namespace quillmere::service {
namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// quillmere-core --windows-remove-firewall-rules where the build has the program; else a child
// of this test running the same mode's function.
Ran run_removal_mode(const std::filesystem::path& store) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  ::setenv("QUILLMERE_FIREWALL_STORE", store.c_str(), 1);
#ifdef QUILLMERE_CORE
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string program = QUILLMERE_CORE;
  std::string mode = "--windows-remove-firewall-rules";
  char* argv[] = {program.data(), mode.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) pid = -1;
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::_exit(firewall::run_removal_mode());
  }
#endif
  ::unsetenv("QUILLMERE_FIREWALL_STORE");
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  ran.out = drain(out[0]);
  ran.err = drain(err[0]);
  if (pid > 0) ::waitpid(pid, &ran.status, 0);
  return ran;
}

TEST(RemovalMode, RemovesTheRulesAnEarlierProcessLeft) {
  base::testing::TempFolder folder;
  const auto store = folder.path() / "simulated-firewall.json";
  {
    // What a service left: its two rules, and a rule of another program.
    auto system = platform::firewall::SimulatedFirewallSystem::open(store);
    ASSERT_TRUE(system) << system.error().text();
    auto access = std::make_shared<WindowsNetworkAccess>("/usr/bin/quillmere-core", *system);
    ASSERT_TRUE(firewall::apply_rules(
        *access,
        network_access::desired_rules(true, true, "/usr/bin/quillmere-core", {5353, 9240})));
    FirewallRule other;
    other.name = "Other program";
    other.grouping = "Other";
    ASSERT_TRUE(access->add_rule(other));
  }

  auto ran = run_removal_mode(store);
  EXPECT_TRUE(base::testing::exited_cleanly(ran.status))
      << base::testing::status_text(ran.status) << ran.err;
  EXPECT_EQ(ran.out, "Removed 2 Quillmere firewall rule(s).\n");
  EXPECT_EQ(ran.err, "");
  auto after = platform::firewall::SimulatedFirewallSystem::open(store);
  ASSERT_TRUE(after);
  ASSERT_EQ((*after)->stored_rules().size(), 1u);
  EXPECT_EQ((*after)->stored_rules()[0].name, "Other program");

  // None left: the count is 0.
  ran = run_removal_mode(store);
  EXPECT_TRUE(base::testing::exited_cleanly(ran.status)) << base::testing::status_text(ran.status);
  EXPECT_EQ(ran.out, "Removed 0 Quillmere firewall rule(s).\n");

  // A store this program did not write: the failure on standard error, exit code 1.
  std::ofstream(store) << "not json";
  ran = run_removal_mode(store);
  ASSERT_TRUE(WIFEXITED(ran.status));
  EXPECT_EQ(WEXITSTATUS(ran.status), 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Could not remove the Quillmere firewall rules: " +
                                  store.string() + " is not a firewall rule store: "))
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with("\n"));
}

}  // namespace
}  // namespace quillmere::service
