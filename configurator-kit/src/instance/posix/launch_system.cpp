// The single-instance lock and the launch pipe on Linux: flock on the lock file, and a Unix
// socket in a folder that only this user may enter, both of its ends checked by the peer
// credentials of the socket.

#include "instance/launch_system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace quillmere::configurator_kit {

namespace fs = std::filesystem;
using Kind = InstanceError::Kind;

namespace {

InstanceError system_error(Kind kind, const std::string& what, int error) {
  return {kind, what + ": " + std::strerror(error), {}};
}

class FileLock final : public ConfiguratorInstance::HeldLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  // Closing the file releases the lock; the file itself stays.
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

// The folder of the launch sockets must be this user's own and closed to everyone else.
InstanceResult<void> check_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(system_error(Kind::Io, "could not read " + folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(
        InstanceError{Kind::AccessDenied,
                      "the launch pipe's folder " + folder.string() + " is not this user's alone",
                      {}});
  return {};
}

// A name with a "/" is the socket's own path; any other lives in the user's runtime folder.
InstanceResult<fs::path> socket_path(const std::string& name) {
  if (name.empty())
    return std::unexpected(InstanceError{Kind::Io, "the launch pipe has no name", {}});
  fs::path path;
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    // Without a runtime folder the sockets live in the user's own state folder, never in a
    // shared one such as /tmp, where another user could make the folder first.
    fs::path folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
      folder = fs::path(runtime) / "quillmere";
    } else {
      const fs::path state = ConfiguratorInstance::default_folder();
      std::error_code ec;
      fs::create_directories(state, ec);
      if (ec)
        return std::unexpected(
            InstanceError{ec == std::errc::permission_denied ? Kind::AccessDenied : Kind::Io,
                          "could not create " + state.string() + ": " + ec.message(),
                          {}});
      folder = state / "launch";
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(system_error(Kind::Io, "could not create " + folder.string(), errno));
    path = folder / name;
  }
  if (auto checked = check_folder(path.parent_path().empty() ? "." : path.parent_path()); !checked)
    return std::unexpected(std::move(checked).error());
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(InstanceError{Kind::Io, "the launch pipe's path is too long", {}});
  return path;
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  return peer.uid;
}

int remaining_ms(LaunchDeadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

class SocketConnection final : public LaunchConnection {
 public:
  // `stop`: the server's stop descriptor (-1 for a client's connection).
  SocketConnection(int fd, int stop) : fd_(fd), stop_(stop) {}
  ~SocketConnection() override { ::close(fd_); }

  InstanceResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    for (std::size_t done = 0; done < bytes.size();) {
      // MSG_NOSIGNAL: a peer that went away gives EPIPE here instead of ending this process.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(system_error(Kind::Io, "could not write the launch", errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  InstanceResult<std::size_t> read_some(std::span<std::uint8_t> into,
                                        LaunchDeadline deadline) override {
    for (;;) {
      pollfd fds[] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      const int ready = ::poll(fds, stop_ < 0 ? 1 : 2, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(system_error(Kind::Io, "could not wait", errno));
      if (stop_ >= 0 && fds[1].revents)
        return std::unexpected(InstanceError{Kind::Cancelled, "stopped", {}});
      if (ready == 0)
        return std::unexpected(
            InstanceError{Kind::Timeout, "the launch pipe did not answer in time", {}});
      const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::unexpected(system_error(Kind::Io, "could not read the launch", errno));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  int stop_;
};

class SocketServer final : public LaunchServer {
 public:
  SocketServer(int listener, int stop_read, int stop_write, fs::path path)
      : listener_(listener),
        stop_read_(stop_read),
        stop_write_(stop_write),
        path_(std::move(path)) {}
  ~SocketServer() override {
    ::unlink(path_.c_str());
    ::close(listener_);
    ::close(stop_read_);
    ::close(stop_write_);
  }

  InstanceResult<std::unique_ptr<LaunchConnection>> accept() override {
    for (;;) {
      pollfd fds[] = {{listener_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_error(Kind::Io, "could not wait for a launch", errno));
      }
      if (fds[1].revents) return std::unexpected(InstanceError{Kind::Cancelled, "stopped", {}});
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return std::unexpected(system_error(Kind::Io, "could not accept a launch", errno));
      }
      // Only this user's own starts may hand a launch over.
      if (peer_uid(fd) != ::geteuid()) {
        ::close(fd);
        return std::unexpected(
            InstanceError{Kind::Io, "a launch from another user was refused", {}});
      }
      return std::make_unique<SocketConnection>(fd, stop_read_);
    }
  }

  // A byte on the stop pipe wakes the poll of accept() and of a connection's read; closing the
  // listener from another thread would not wake them reliably.
  void stop() override {
    const char byte = 1;
    (void)!::write(stop_write_, &byte, 1);
  }

 private:
  int listener_;
  int stop_read_;
  int stop_write_;
  fs::path path_;
};

}  // namespace

InstanceResult<std::unique_ptr<ConfiguratorInstance::HeldLock>> hold_lock_file(
    const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const Kind kind =
        errno == EACCES || errno == EPERM || errno == ELOOP ? Kind::AccessDenied : Kind::Io;
    return std::unexpected(system_error(kind, "could not open " + path.string(), errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error(Kind::Io, "could not lock " + path.string(), error));
  }
  return std::make_unique<FileLock>(fd);
}

InstanceResult<std::unique_ptr<LaunchConnection>> connect_launch_pipe(
    const std::string& name, std::chrono::milliseconds timeout) {
  auto path = socket_path(name);
  if (!path) return std::unexpected(std::move(path).error());
  const sockaddr_un address = address_of(*path);
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_error(Kind::Io, "could not make a socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const auto uid = peer_uid(fd);
      if (!uid) {
        ::close(fd);
        return std::unexpected(
            InstanceError{Kind::Io, "could not read the launch pipe's server", {}});
      }
      if (*uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(InstanceError{
            Kind::AccessDenied,
            "the launch pipe is served by another user (uid " + std::to_string(*uid) + ")",
            {}});
      }
      return std::make_unique<SocketConnection>(fd, -1);
    }
    const int error = errno;
    ::close(fd);
    if (error == EACCES || error == EPERM)
      return std::unexpected(
          system_error(Kind::AccessDenied, "could not open the launch pipe", error));
    if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN && error != EINTR)
      return std::unexpected(system_error(Kind::Io, "could not open the launch pipe", error));
    const auto now = std::chrono::steady_clock::now();
    if (now >= until)
      return std::unexpected(
          InstanceError{Kind::Timeout, "the launch pipe did not open in time", {}});
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), until - now));
  }
}

InstanceResult<std::unique_ptr<LaunchServer>> serve_launch_pipe(const std::string& name) {
  auto path = socket_path(name);
  if (!path) return std::unexpected(std::move(path).error());
  // Only the lock's holder gets here, so a socket on the path is one a crashed Configurator
  // left; anything else there is not ours to remove.
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(InstanceError{Kind::Io, path->string() + " is not a socket", {}});
    ::unlink(path->c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(Kind::Io, "could not make a socket", errno));
  const sockaddr_un address = address_of(*path);
  int stop[2] = {-1, -1};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error(Kind::Io, "could not serve " + path->string(), error));
  }
  return std::make_unique<SocketServer>(fd, stop[0], stop[1], std::move(*path));
}

std::string ConfiguratorInstance::user_scope() { return std::to_string(::geteuid()); }

std::string ConfiguratorInstance::session() {
  // The login session (audit session id); a process outside any has the unset value.
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  if (in >> id && !id.empty() && id != "4294967295" &&
      id.find_first_not_of("0123456789") == std::string::npos)
    return id;
  return "0";
}

fs::path ConfiguratorInstance::default_folder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
    return fs::path(state) / "quillmere";
  const char* home = std::getenv("HOME");
  std::string home_path = home != nullptr && *home == '/' ? home : "";
  if (home_path.empty()) {
    if (const passwd* entry = ::getpwuid(::geteuid())) home_path = entry->pw_dir;
  }
  if (home_path.empty()) return fs::temp_directory_path() / ("quillmere-" + user_scope());
  return fs::path(home_path) / ".local" / "state" / "quillmere";
}

}  // namespace quillmere::configurator_kit
