#pragma once

// Test support for child processes: what their exit status says, and running a check in a child
// as another user. Every test that starts a process checks how it ended.

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace quillmere::base::testing {

// Whether a waitpid status is a normal exit with status 0.
inline bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// "exited with status 23", "ended by signal 9".
inline std::string status_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// The unprivileged user the root-only cases run as.
inline constexpr uid_t nobody = 65534;

inline bool running_as_root() { return ::geteuid() == 0; }

// The outcome of a body run in a child process.
struct ChildOutcome {
  bool ran = false;     // the child started, changed its user and exited normally with status 0
  std::string output;   // what the body returned
  std::string problem;  // why it did not run, when it did not
};

// Runs `body` in a forked child whose user and group are `uid` (root only), and hands back what
// it returned. The exit status of the child is always checked.
inline ChildOutcome run_as(uid_t uid, const std::function<std::string()>& body) {
  ChildOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.problem = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.problem = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return outcome;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    // Root's rights must really be gone, or the checks under test would pass for the wrong reason.
    if (::setuid(0) == 0) ::_exit(4);
    std::string text;
    try {
      text = body();
    } catch (...) {
      ::_exit(5);
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(6);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    outcome.ran = true;
  } else {
    outcome.problem = WIFEXITED(status)
                          ? "the child exited with status " + std::to_string(WEXITSTATUS(status))
                          : "the child ended by signal " + std::to_string(WTERMSIG(status));
  }
  return outcome;
}

}  // namespace quillmere::base::testing
