// The running process as the registration guard sees it: root is the administrator here, and
// install.lock is held with an exclusive advisory lock that ends with the process however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quillmere/base/child_process.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"

namespace quillmere::configurator_kit {
namespace {

struct HeldLock {
  int fd = -1;
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool NodeRegistration::is_elevated() { return ::geteuid() == 0; }

RegistrationHost RegistrationHost::current() {
  RegistrationHost host;
  host.is_elevated = [] { return NodeRegistration::is_elevated(); };
  const char* program_files = std::getenv("ProgramFiles");
  host.program_files = program_files && *program_files ? program_files : "/opt";
  if (auto program = base::process::running_program()) host.program_path = *program;
  host.system = [](const std::filesystem::path& folder) {
    return make_registration_system(folder);
  };
  return host;
}

SystemResult<std::shared_ptr<void>> hold_install_lock(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / std::string(install_lock_file);
  auto held = std::make_shared<HeldLock>();
  held->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (held->fd < 0)
    return std::unexpected(
        SystemFailure{"Could not open " + path.string() + ": " + std::strerror(errno) + "."});
  if (::flock(held->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(SystemFailure{"The process cannot access the file '" + path.string() +
                                           "' because it is being used by another process."});
    return std::unexpected(
        SystemFailure{"Could not lock " + path.string() + ": " + std::strerror(errno) + "."});
  }
  return held;
}

}  // namespace quillmere::configurator_kit
