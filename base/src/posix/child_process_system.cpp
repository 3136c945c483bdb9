#include "child_process_system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillmere::base::process {
namespace {

class PosixChild final : public ChildProcess::System {
 public:
  PosixChild(pid_t pid, int to_child, int from_child)
      : pid_(pid), to_child_(to_child), from_child_(from_child) {}
  ~PosixChild() override {
    close_input();
    close_output();
  }

  std::optional<std::string> read(std::chrono::milliseconds limit) override {
    if (from_child_ < 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return std::string();
    char buffer[4096];
    const ssize_t n = ready < 0 ? -1 : ::read(from_child_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty() && to_child_ >= 0) {
      const ssize_t n = ::write(to_child_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
  }

  void close_input() override { close_fd(to_child_); }
  void close_output() override { close_fd(from_child_); }

  std::optional<int> wait(std::chrono::milliseconds limit) override {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool kill() override {
    if (exit_code_) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that had ended by itself was only collected here.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return killed;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  pid_t pid_;
  int to_child_;
  int from_child_;
  std::optional<int> exit_code_;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess::System>, std::string> ChildProcess::System::start(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::optional<std::vector<std::string>>& environment) {
  int in[2], out[2];
  // Close-on-exec, so that no other child inherits these ends: a stray copy of a write end would
  // keep this child's input from ending, or hide the end of its output. dup2 onto 0 and 1 clears
  // the flag on the child's own ends.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string(std::strerror(code)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                               environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here at once: only then does a read see the end of output when
  // the child exits.
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return std::make_unique<PosixChild>(pid, in[1], out[0]);
}

std::expected<std::filesystem::path, std::error_code> running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

}  // namespace quillmere::base::process
