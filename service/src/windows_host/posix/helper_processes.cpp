#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quillmere/service/simulated_host.hpp"
#include "windows_host/system.hpp"

extern char** environ;

namespace quillmere::service::windows_host {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The helper's process group: closing the job ends every process in it.
class GroupJob final : public HelperJob {
 public:
  ~GroupJob() override {
    if (group > 0) ::kill(-group, SIGKILL);
  }
  pid_t group = 0;
};

class PidfdProcess final : public HelperProcess {
 public:
  PidfdProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PidfdProcess() override {
    // An ended helper is reaped; a running one is left running, as closing a handle does.
    if (!reaped_) {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    }
    ::close(pidfd_);
  }

  std::expected<void, SystemError> terminate() override {
    if (reaped_) return {};
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0)
      return std::unexpected(system::last_error());
    return {};
  }

  std::expected<bool, SystemError> wait(std::uint32_t milliseconds) override {
    if (reaped_) return true;
    pollfd ready{pidfd_, POLLIN, 0};
    int polled;
    do {
      polled =
          ::poll(&ready, 1, static_cast<int>(std::min<std::uint32_t>(milliseconds, 0x7FFFFFFF)));
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) return std::unexpected(system::last_error());
    if (polled == 0) return false;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0)
      return std::unexpected(system::last_error());
    reaped_ = true;
    return true;
  }

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

class SpawnedHelpers final : public HelperProcesses {
 public:
  std::expected<std::unique_ptr<HelperJob>, SystemError> create_job() override {
    return std::make_unique<GroupJob>();
  }

  std::expected<HelperPipe, SystemError> create_pipe(bool) override {
    int ends[2];
    // Neither end is inherited as it stands: the spawn places the helper's end on its standard
    // input or output, which alone crosses into the helper.
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system::last_error());
    return HelperPipe{OwnedPipe(ends[0]), OwnedPipe(ends[1])};
  }

  std::expected<std::unique_ptr<HelperProcess>, SystemError> create_process(
      const Token&, HelperJob& job, const LaunchCommand& command, PipeHandle input,
      PipeHandle output) override {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(input), 0);
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(output), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The helper starts with no signal blocked and the usual ending signals at their defaults,
    // whatever this process blocks or ignores (both would be inherited).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string program = command.application.string();
    std::string mode(helper_switch);
    std::string path = program;
    std::vector<char*> argv{path.data(), mode.data(), nullptr};
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      errno = spawned;
      return std::unexpected(system::last_error());
    }
    static_cast<GroupJob&>(job).group = pid;
    // Waits and signals go through a pidfd: it names this very process, where the pid could name
    // another one once the helper is gone.
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
      const SystemError error = system::last_error();
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(error);
    }
    return std::make_unique<PidfdProcess>(pid, pidfd);
  }
};

}  // namespace

std::shared_ptr<HelperProcesses> real_helper_processes() {
  return std::make_shared<SpawnedHelpers>();
}

}  // namespace quillmere::service::windows_host
