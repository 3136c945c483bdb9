#include "windows_host/system.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "quillmere/base/child_process.hpp"
#include "quillmere/service/session_helper.hpp"

namespace quillmere::service::windows_host {

OwnedPipe::~OwnedPipe() {
  if (handle_ != invalid) ::close(static_cast<int>(handle_));
}

namespace system {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The Win32 code closest to an errno value, for the service's exit code.
std::uint32_t win32_code(int error) {
  switch (error) {
    case ENOENT:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
      return 8;
    case EEXIST:
    case EADDRINUSE:
      return 183;
    default:
      return 31;
  }
}

SystemError errno_error(int error) {
  return SystemError{win32_code(error),
                     fmt::format("{} (os error {})", std::strerror(error), error)};
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool wait_for_stop_signal(std::chrono::milliseconds limit) {
  const sigset_t set = stop_signals();
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_nsec = static_cast<long>((limit.count() % 1000) * 1'000'000);
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

std::expected<std::shared_ptr<void>, SystemError> hold_name(const std::string& name) {
  // An abstract socket name: bound while the socket is open, released by the kernel when the
  // process ends however it ends, and never a file left behind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE)
      return std::unexpected(
          SystemError{183, "Cannot create a file when that file already exists. (os error 183)"});
    return std::unexpected(errno_error(error));
  }
  return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
}

std::expected<std::filesystem::path, SystemError> running_program() {
  auto path = base::process::running_program();
  if (!path) return std::unexpected(errno_error(path.error().value()));
  return *path;
}

SystemError last_error() { return errno_error(errno); }

}  // namespace system
}  // namespace quillmere::service::windows_host
