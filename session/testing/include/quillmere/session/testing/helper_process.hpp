#pragma once
// The session helper program as a real child process on two pipes, attached to a SessionLink as
// the service attaches it (POSIX). Its standard error is kept in a pipe of its own when asked, so
// that a test or benchmark can read the helper's log.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/session/link.hpp"
#include "quillmere/session/pipe_stream.hpp"

extern char** environ;

namespace quillmere::session::testing {

struct HelperProcess {
  pid_t pid = -1;
  int log = -1;  // read end of the helper's standard error, when kept

  // Starts `program --windows-session` with QUILLMERE_SESSION_KEYS = keys and attaches it.
  static HelperProcess start(SessionLink& link, const std::string& program,
                             const std::string& keys = {}, bool keep_log = false) {
    HelperProcess helper;
    int to_helper[2];
    int from_helper[2];
    int errors[2] = {-1, -1};
    if (::pipe2(to_helper, O_CLOEXEC) != 0 || ::pipe2(from_helper, O_CLOEXEC) != 0) return helper;
    if (keep_log && ::pipe2(errors, O_CLOEXEC) != 0) return helper;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_helper[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_helper[1], 1);
    if (keep_log) posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).substr(0, 23) != "QUILLMERE_SESSION_KEYS=") env.emplace_back(*e);
    env.push_back("QUILLMERE_SESSION_KEYS=" + keys);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string mode = "--windows-session";
    std::string path = program;
    char* argv[] = {path.data(), mode.data(), nullptr};
    const int spawned =
        ::posix_spawn(&helper.pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_helper[0]);
    ::close(from_helper[1]);
    if (keep_log) ::close(errors[1]);
    if (spawned != 0) {
      helper.pid = -1;
      ::close(to_helper[1]);
      ::close(from_helper[0]);
      return helper;
    }
    helper.log = errors[0];
    link.spawn_reply_reader(session::link::pipe_input(from_helper[0]),
                            session::link::pipe_output(to_helper[1]));
    return helper;
  }

  // Waits for the helper to end (after the link closed its input, or a kill).
  void reap() {
    if (pid > 0) (void)::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // What the helper wrote to its standard error so far (without waiting for more).
  std::string read_log() const {
    std::string out;
    if (log < 0) return out;
    const int flags = ::fcntl(log, F_GETFL);
    (void)::fcntl(log, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(log, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

// Polls the condition every millisecond until it holds or the limit passed.
inline bool wait_for(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quillmere::session::testing
