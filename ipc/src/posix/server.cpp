#include "quillmere/ipc/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../admission.hpp"
#include "../connection_task.hpp"
#include "../executor.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::ipc {

namespace server {
namespace {

using Protocol = asio::local::stream_protocol;
constexpr std::string_view target = "quillmere_core::ipc::server";

std::error_code last_error() { return {errno, std::system_category()}; }

ServerError failure(ServerError::Kind kind, const std::string& path, std::error_code error,
                    std::string detail = {}) {
  return ServerError{kind, path, error, std::move(detail)};
}

// The service's folder: made when missing, and refused unless it is a real folder of this user
// that nobody else can write.
std::optional<ServerError> prepare_service_folder(const std::string& path) {
  const auto folder = std::filesystem::path(path).parent_path();
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  if (::mkdir(name.c_str(), 0755) == 0) {
    if (::chmod(name.c_str(), 0755) != 0)
      return failure(ServerError::Kind::Create, path, last_error());
  } else if (errno != EEXIST) {
    return failure(ServerError::Kind::Create, path, last_error());
  }
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0)
    return failure(ServerError::Kind::Create, path, last_error());
  if (!S_ISDIR(st.st_mode)) {
    return failure(ServerError::Kind::Folder, path, {}, name + " is not a folder");
  }
  if (st.st_uid != ::geteuid()) {
    return failure(ServerError::Kind::Folder, path, {}, name + " belongs to another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failure(ServerError::Kind::Folder, path, {}, name + " is writable by others");
  }
  return std::nullopt;
}

// The first-instance rule: a socket somebody listens on is never taken over; one nobody listens
// on is left from a server that died and is removed. Anything else at the path stays.
std::optional<ServerError> claim(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return failure(ServerError::Kind::Create, path, last_error());
  }
  if (!S_ISSOCK(st.st_mode)) {
    return failure(ServerError::Kind::Create, path, std::make_error_code(std::errc::file_exists));
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return failure(ServerError::Kind::Create, path, last_error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int connected =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = connected == 0 ? 0 : errno;
  ::close(probe);
  if (error == ECONNREFUSED) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return failure(ServerError::Kind::Create, path, last_error());
    }
    return std::nullopt;
  }
  if (error == 0 || error == EAGAIN || error == EINPROGRESS) {
    return failure(ServerError::Kind::InUse, path, std::make_error_code(std::errc::address_in_use));
  }
  return failure(ServerError::Kind::Create, path, {error, std::system_category()});
}

// Removes the server's own socket when it ends, unless another file has taken its place.
class SocketFile {
 public:
  explicit SocketFile(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
      known_ = true;
    }
  }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() {
    struct stat st {};
    if (known_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  std::string path_;
  dev_t device_{};
  ino_t inode_{};
  bool known_ = false;
};

// A client is an elevated administrator when it runs as root.
bool client_is_elevated_admin(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == 0;
}

// Who the client runs as: its uid; the service's own uid and root are privileged. A client whose
// credentials cannot be read counts as an ordinary user of its own.
ClientIdentity identify(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return {"unknown", false};
  }
  const bool privileged = credentials.uid == 0 || credentials.uid == ::geteuid();
  return {std::to_string(credentials.uid), privileged};
}

}  // namespace

asio::awaitable<ServerError> run_pipe(PipeOptions options, std::shared_ptr<PipeService> service) {
  const std::string path = options.path.string();
  if (path.empty()) {
    co_return failure(ServerError::Kind::Create, path,
                      std::make_error_code(std::errc::invalid_argument),
                      "no socket path: set XDG_RUNTIME_DIR or QUILLMERE_IPC");
  }
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    co_return failure(ServerError::Kind::Create, path,
                      std::make_error_code(std::errc::filename_too_long));
  }
  if (options.service_folder) {
    if (auto unsafe = prepare_service_folder(path)) co_return *unsafe;
  }
  if (auto taken = claim(path)) co_return *taken;

  const asio::any_io_executor own = co_await asio::this_coro::executor;
  const auto executor = detail::task_executor(own);
  Protocol::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(Protocol(), ec);
  if (!ec) acceptor.bind(Protocol::endpoint(path), ec);
  if (ec == std::errc::address_in_use) {
    co_return failure(ServerError::Kind::InUse, path, ec);
  }
  if (ec) co_return failure(ServerError::Kind::Create, path, ec);
  SocketFile socket_file(path);
  // Nobody can connect before listen(), so the mode is in force before the first client.
  if (::chmod(path.c_str(), options.mode) != 0) {
    co_return failure(ServerError::Kind::Create, path, last_error());
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return failure(ServerError::Kind::Create, path, ec);
  if (options.ready) options.ready();

  auto registry = std::make_shared<elevation::ElevationRegistry>();
  auto admission = std::make_shared<Admission>(max_connections);
  auto budget = std::make_shared<connection::FrameBudget>();
  bool refusing = false;
  for (;;) {
    Protocol::socket socket(executor);
    auto [accept_error] = co_await acceptor.async_accept(socket, base::async::use_tuple);
    if (accept_error == asio::error::connection_aborted) continue;
    if (accept_error) co_return failure(ServerError::Kind::Accept, path, accept_error);

    const int fd = socket.native_handle();
    // Cutting a connection off from another thread: its reads and writes then fail at once. The
    // place is given back before the socket closes, so the descriptor is still this client's.
    auto cut = [fd] { ::shutdown(fd, SHUT_RDWR); };
    const ClientIdentity client = identify(fd);
    auto admitted = admission->admit(client, cut);
    if (!admitted) {
      if (!refusing) {
        base::log::warn(target, "too many Configurator connections; refusing new clients",
                        {base::log::field("limit", admission->limit_met(client))});
        refusing = true;
      }
      continue;  // the socket closes here
    }
    refusing = false;
    if (admitted->displaced) {
      base::log::debug(
          target, "a Configurator connection was cut off to make room for a privileged client");
    }

    // The reader and the writer each get a handle of their own on the one connection.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      base::log::warn(target, "could not serve a Configurator client",
                      {base::log::field("error", last_error().message())});
      continue;
    }
    Protocol::socket write_half(executor);
    write_half.assign(Protocol(), copy, ec);
    if (ec) {
      ::close(copy);
      continue;
    }
    auto test = [fd] { return client_is_elevated_admin(fd); };
    connection::Place place{std::move(admitted->ticket), budget, cut, base::clock::Clock::now()};
    base::async::spawn(executor, std::string(connection::task_target),
                       connection::run(std::move(socket), std::move(write_half), std::move(test),
                                       service, registry, std::move(place)));
  }
}

asio::awaitable<ServerError> run_service_pipe(std::shared_ptr<PipeService> service,
                                              std::function<void()> ready) {
  PipeOptions options;
  options.path = default_pipe_name();
  options.mode = 0666;
  options.service_folder = true;
  // QUILLMERE_IPC names another socket, in a folder its setter chose (a test's, a second
  // service's): that folder is left as it is.
  if (const char* name = std::getenv("QUILLMERE_IPC"); name != nullptr && *name != '\0') {
    options.path = name;
    options.service_folder = false;
  }
  options.ready = [ready = std::move(ready)] {
    if (ready) ready();
    base::log::info("quillmere_core", "Configurator pipe open; Windows Node ready");
  };
  auto running = run_pipe(std::move(options), std::move(service));
  co_return co_await std::move(running);
}

asio::awaitable<ServerError> run_console_pipe(std::string name,
                                              std::shared_ptr<PipeService> service) {
  PipeOptions options;
  options.path = std::move(name);
  options.mode = 0600;
  auto running = run_pipe(std::move(options), std::move(service));
  co_return co_await std::move(running);
}

}  // namespace server
}  // namespace quillmere::ipc
