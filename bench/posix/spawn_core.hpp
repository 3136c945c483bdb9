#pragma once

// Starts the built quillmere-core (QUILLMERE_CORE) for a benchmark: with only the environment
// given, its standard error on /dev/null and, when `stdout_fd` is given, its standard output there.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmere::bench {

// The child's pid, or -1 when it could not be started.
inline pid_t spawn_core(const std::vector<std::string>& arguments, std::vector<std::string> env,
                        int stdout_fd = -1) {
  std::vector<std::string> args{QUILLMERE_CORE};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace quillmere::bench
