#pragma once
// quillmere-core as a child process with an environment of the test's choosing, its standard
// output and standard error read apart; a console Node's folders; a bare client of its socket.
// Linux only. The including test program defines QUILLMERE_CORE, the path of the built program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/service/config.hpp"

extern char** environ;

namespace quillmere::service::testing {

// The next length-prefixed (4 bytes, little-endian) frame's body read from `fd`, with what came
// before in `buffer`; "" when none came within the limit or the peer closed.
inline std::string next_frame(int fd, std::string& buffer, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (fd >= 0) {
    if (buffer.size() >= 4) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length |= std::uint32_t(std::uint8_t(buffer[i])) << (8 * i);
      if (buffer.size() >= 4 + length) {
        std::string body = buffer.substr(4, length);
        buffer.erase(0, 4 + length);
        return body;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return "";
}

class CoreProcess {
 public:
  // Starts the program with the arguments and the test process's environment, changed by
  // `environment` ("NAME=value" replaces NAME).
  CoreProcess(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args{QUILLMERE_CORE};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      bool replaced = false;
      for (const std::string& mine : environment)
        if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1))
          replaced = true;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~CoreProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  // Reads both streams until standard error holds `text`, the child has closed both, or the
  // limit passes; true when `text` arrived.
  bool wait_for_error_text(std::string_view text, std::chrono::milliseconds limit) {
    return pump_until([&] { return error_.find(text) != std::string::npos; }, limit);
  }
  // The same for standard output.
  bool wait_for_output_text(std::string_view text, std::chrono::milliseconds limit) {
    return pump_until([&] { return output_.find(text) != std::string::npos; }, limit);
  }
  // Waits for the exit and gives the exit code (none: still running, or killed by a signal),
  // reading both streams to their end meanwhile.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    pump_until([] { return false; }, limit);
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() >= until) {
        break;
      } else {
        ::usleep(2000);
      }
    }
    if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return std::nullopt;
  }

  // Reads what both streams hold now, without waiting long: a long-running child never blocks
  // on a full pipe.
  void pump() {
    pump_until([] { return false; }, std::chrono::milliseconds(1));
  }

  const std::string& output() const { return output_; }
  const std::string& error() const { return error_; }

 private:
  template <class Done>
  bool pump_until(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return done();
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      drain(fds[0], out_, output_);
      drain(fds[1], err_, error_);
    }
    return true;
  }
  static void drain(const pollfd& fd, int& owned, std::string& into) {
    if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[4096];
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else {
      ::close(owned);
      owned = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
  std::string output_;
  std::string error_;
};

// A console Node with its own data folder, socket and (ephemeral) Mesh port.
struct ConsoleNode {
  std::filesystem::path data;
  std::filesystem::path socket;

  explicit ConsoleNode(const std::filesystem::path& root, std::string_view name)
      : data(root / name / "data"), socket(root / name / "core.sock") {
    std::filesystem::create_directories(root / name);
    std::filesystem::permissions(root / name, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> environment() const {
    return {"QUILLMERE_DATA_DIR=" + data.string(), "QUILLMERE_IPC=" + socket.string(),
            "SPDLOG_LEVEL=info", "QUILLMERE_UPDATE_URL="};
  }
  std::string banner() const {
    return "quillmere-core IPC socket: " + socket.string() + "\n(data dir: " + data.string() +
           ")\n";
  }
  // A configuration of this Node that binds `port` (0: an ephemeral one) on the loopback address.
  void configure(std::string_view node_id, std::uint16_t port = 0) const {
    domain::NodeConfig c;
    c.node_id = std::string(node_id);
    c.bind = base::SocketAddr::v4({127, 0, 0, 1}, port);
    ASSERT_TRUE(config::save(data, c));
  }
};

// A local client of a Node's socket, as the Configurator is: frames of a 4-byte little-endian
// length and a JSON body.
class PipeClient {
 public:
  // Connects, retrying while the server comes up.
  explicit PipeClient(const std::filesystem::path& socket,
                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      ::close(fd_);
      fd_ = -1;
      ::usleep(5000);
    }
  }
  ~PipeClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends one frame body as it is.
  bool send(std::string_view body) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    frame += body;
    return fd_ >= 0 && ::write(fd_, frame.data(), frame.size()) == ssize_t(frame.size());
  }
  // The next frame's body; "" when none came within the limit or the server closed.
  std::string next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return next_frame(fd_, buffer_, limit);
  }
  // Sends the request (its JSON) with a new id and gives the body of the reply with that id,
  // passing over events; "" when none came.
  std::string ask(std::string_view request,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::uint64_t id = next_id_++;
    if (!send("{\"id\":" + std::to_string(id) + ",\"request\":" + std::string(request) + "}"))
      return "";
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string body = next(limit);
      if (body.empty() || body.rfind(prefix, 0) == 0) return body;
    }
  }

 private:
  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::string buffer_;
};

}  // namespace quillmere::service::testing
