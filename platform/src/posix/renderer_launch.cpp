#include "quillmere/platform/renderer_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/base/child_process.hpp"
#include "quillmere/renderer/program.hpp"

namespace quillmere::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The renderer's input pipe may hold this much before a write finds it full (as far as the
// system allows).
constexpr int pipe_buffer_bytes = 4'194'304;
constexpr int renderer_status_fd = 3;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

class SpawnedRenderer final : public RendererProcess {
 public:
  SpawnedRenderer(pid_t pid, Fd input, Fd status)
      : pid_(pid), input_(std::move(input)), status_(std::move(status)) {}
  ~SpawnedRenderer() override { end(); }

  std::expected<PortalWrite, std::error_code> write(const PortalMessage& message) override {
    if (input_.get() < 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    return protocol::portal_messages::write_portal_message(input_.get(), message);
  }

  std::optional<std::optional<std::uint32_t>> exited() override {
    if (reaped_) return result_;
    int wstatus = 0;
    const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == 0) return std::nullopt;
    reaped_ = true;
    if (r == pid_) {
      result_ = read_status(wstatus);
    } else {
      result_ = std::optional<std::uint32_t>{};
    }
    close();
    return result_;
  }

  void end() override {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!exited() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    close();
  }

 private:
  // The status the renderer wrote to its status pipe, else the exit status the system kept (128
  // and the signal's number for a renderer that a signal ended). The pipe is there because an exit
  // status keeps only 8 bits, and the renderer's codes have 32.
  std::optional<std::uint32_t> read_status(int wstatus) {
    unsigned char bytes[4];
    std::size_t got = 0;
    while (status_.get() >= 0 && got < 4) {
      const ssize_t n = ::read(status_.get(), bytes + got, 4 - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (got == 4) {
      return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
             static_cast<std::uint32_t>(bytes[2]) << 16 |
             static_cast<std::uint32_t>(bytes[3]) << 24;
    }
    if (WIFEXITED(wstatus)) return static_cast<std::uint32_t>(WEXITSTATUS(wstatus));
    if (WIFSIGNALED(wstatus)) return static_cast<std::uint32_t>(128 + WTERMSIG(wstatus));
    return std::nullopt;
  }

  void close() {
    input_.reset();
    status_.reset();
  }

  pid_t pid_;
  Fd input_;
  Fd status_;
  bool reaped_ = false;
  std::optional<std::uint32_t> result_;
};

class ProcessLauncher final : public RendererLauncher {
 public:
  explicit ProcessLauncher(std::filesystem::path renderer) : renderer_(std::move(renderer)) {}

  std::expected<std::unique_ptr<RendererProcess>, std::error_code> launch(
      RendererDesktop) override {
    auto input = make_pipe();
    if (!input) return std::unexpected(input.error());
    auto status = make_pipe();
    if (!status) return std::unexpected(status.error());
    auto& [input_read, input_write] = *input;
    auto& [status_read, status_write] = *status;
    (void)::fcntl(input_write.get(), F_SETPIPE_SZ, pipe_buffer_bytes);
    // Non-blocking: a renderer that stops reading must never hold up the supervisor; a full pipe
    // shows as a full write instead, and the supervisor decides what to drop.
    if (::fcntl(input_write.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(last_error());

    // Standard input, output and error are the pipe's reading end (so whatever the renderer
    // writes there goes nowhere), the status pipe is fd 3, and every other descriptor is closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target : {0, 1, 2})
      posix_spawn_file_actions_adddup2(&actions, input_read.get(), target);
    posix_spawn_file_actions_adddup2(&actions, status_write.get(), renderer_status_fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, renderer_status_fd + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The renderer starts with default signal handling, whatever this process ignores.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Its own small environment: nothing of this process's is passed on.
    std::string path = renderer_.string();
    std::string status_variable =
        std::string(renderer::status_fd_variable) + "=" + std::to_string(renderer_status_fd);
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {status_variable.data(), nullptr};
    pid_t pid = 0;
    const int r = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (r != 0) return std::unexpected(std::error_code(r, std::system_category()));
    return std::make_unique<SpawnedRenderer>(pid, std::move(input_write), std::move(status_read));
  }

 private:
  std::filesystem::path renderer_;
};

}  // namespace

std::unique_ptr<RendererLauncher> process_launcher(std::filesystem::path renderer) {
  return std::make_unique<ProcessLauncher>(std::move(renderer));
}

std::expected<std::filesystem::path, std::error_code> renderer_beside_program() {
  auto self = base::process::running_program();
  if (!self) return std::unexpected(self.error());
  return self->replace_filename("quillmere-portal");
}

}  // namespace quillmere::platform
