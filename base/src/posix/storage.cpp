#include "quillmere/base/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "quillmere/base/random.hpp"
#include "storage_system.hpp"

namespace quillmere::base::storage {

std::string os_error_text(int code) { return std::strerror(code); }

std::string access_text(const StorageError& error, const std::string& subject) {
  switch (error.refusal) {
    case Refusal::OtherOwner:
      return fmt::format("{} belongs to another user (uid {}; this process runs as uid {})",
                         subject, error.found, error.limit);
    case Refusal::WritableByOthers:
      return fmt::format(
          "{} can be written by other users (mode {:04o}); allow only its owner to write it "
          "(chmod go-w)",
          subject, error.found);
    default:
      return fmt::format(
          "{} can be read by other users (mode {:04o}); it holds a secret, so allow only its "
          "owner to read it (chmod 600)",
          subject, error.found);
  }
}

namespace {

std::unexpected<StorageError> fail(StorageStep step, int code, std::filesystem::path path) {
  return std::unexpected(StorageError{step, code, std::move(path)});
}

std::unexpected<StorageError> refuse(StorageStep step, Refusal refusal, std::filesystem::path path,
                                     std::uint64_t found = 0, std::uint64_t limit = 0) {
  return std::unexpected(StorageError{step, 0, std::move(path), refusal, found, limit});
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now and gives close's result.
  int reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The kind of a stored entry that is not a regular file.
std::optional<Refusal> not_regular(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISLNK(mode)) return Refusal::SymbolicLink;
  if (S_ISDIR(mode)) return Refusal::Folder;
  if (S_ISFIFO(mode)) return Refusal::Fifo;
  if (S_ISSOCK(mode)) return Refusal::Socket;
  return Refusal::Device;
}

// Opens an existing data folder and checks that only this process's user can change what is in
// it and that the process can use it.
std::expected<void, StorageError> check_folder(int fd, const std::filesystem::path& folder) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(StorageStep::CheckFolder, errno, folder);
  if (!S_ISDIR(info.st_mode)) return refuse(StorageStep::CheckFolder, Refusal::NotAFolder, folder);
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    return refuse(StorageStep::CheckFolder, Refusal::OtherOwner, folder, info.st_uid, self);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(StorageStep::CheckFolder, Refusal::WritableByOthers, folder,
                  info.st_mode & 07777);
  }
  // The owner may still have taken its own rights away (entering, listing, creating files).
  if (::faccessat(fd, ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return fail(StorageStep::CheckFolder, errno, folder);
  }
  return {};
}

// The checked data folder as an open descriptor; -1 when it does not exist.
std::expected<int, StorageError> open_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ENOTDIR) return refuse(StorageStep::CheckFolder, Refusal::NotAFolder, folder);
    return fail(StorageStep::CheckFolder, errno, folder);
  }
  if (auto checked = check_folder(fd, folder); !checked) {
    ::close(fd);
    return std::unexpected(checked.error());
  }
  return fd;
}

// Creates every missing level of `folder` with mode 0700 (std::filesystem would create them with
// 0777 less the umask).
std::expected<void, StorageError> make_folders(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int code = errno;
    // An existing folder above us may also answer with a permission error; only a missing or
    // non-folder component is a failure.
    struct stat existing {};
    if (code != EEXIST && (::stat(current.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))) {
      return fail(StorageStep::CreateFolder, code, current);
    }
  }
  return {};
}

std::expected<void, StorageError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StorageStep::Write, errno, path);
    }
    // A write that accepts nothing would loop forever.
    if (n == 0) return fail(StorageStep::Write, EIO, path);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Checks an opened stored file: what it is, who owns it, who may change or read it, its size.
std::expected<void, StorageError> check_file(const struct stat& info,
                                             const std::filesystem::path& path,
                                             const StoredFileRules& rules) {
  if (auto kind = not_regular(info.st_mode)) return refuse(StorageStep::Read, *kind, path);
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    return refuse(StorageStep::Read, Refusal::OtherOwner, path, info.st_uid, self);
  }
  const std::uint64_t mode = info.st_mode & 07777;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(StorageStep::Read, Refusal::WritableByOthers, path, mode);
  }
  if (rules.owner_only && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return refuse(StorageStep::Read, Refusal::ReadableByOthers, path, mode);
  }
  if (static_cast<std::uint64_t>(info.st_size) > rules.max_bytes) {
    return refuse(StorageStep::Read, Refusal::TooLarge, path,
                  static_cast<std::uint64_t>(info.st_size), rules.max_bytes);
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> create_data_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (auto made = make_folders(folder); !made) return made;
  auto fd = open_folder(folder);
  if (!fd) return std::unexpected(fd.error());
  // Gone again between the creation and the check: someone else is working on it.
  if (*fd < 0) return fail(StorageStep::CheckFolder, ENOENT, folder);
  ::close(*fd);
  return {};
}

std::expected<void, StorageError> write_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  const std::filesystem::path folder = folder_of(path);
  // The folder is created only when it is missing: a store that finds it in place (every store
  // but the first) spares a mkdir per level of the path.
  auto opened = open_folder(folder);
  if (opened && *opened < 0) {
    if (auto made = make_folders(folder); !made) return made;
    opened = open_folder(folder);
  }
  if (!opened) return std::unexpected(opened.error());
  if (*opened < 0) return fail(StorageStep::CheckFolder, ENOENT, folder);
  const Fd dir(*opened);
  const std::string name = path.filename().string();

  struct stat existing {};
  if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto kind = not_regular(existing.st_mode)) return refuse(StorageStep::Rename, *kind, path);
  } else if (errno != ENOENT) {
    return fail(StorageStep::Rename, errno, path);
  }

  // Drawn afresh from the strong source for every write, so no other process can guess the name
  // and plant a file or link there first.
  const std::filesystem::path temporary =
      temporary_path(path, static_cast<std::uint64_t>(::getpid()), random::u64());
  const std::string temporary_name = temporary.filename().string();

  Fd file(::openat(dir.get(), temporary_name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(StorageStep::CreateTemporary, errno, temporary);

  auto abandon = [&](StorageStep step, int code, const std::filesystem::path& concerned) {
    file.reset();
    ::unlinkat(dir.get(), temporary_name.c_str(), 0);
    return fail(step, code, concerned);
  };

  if (auto written = write_all(file.get(), bytes, temporary); !written)
    return abandon(written.error().step, written.error().code, temporary);
  // On the disk before it takes the name: after a crash the name then holds either the old
  // content or the whole new one, never a short or empty file.
  if (::fsync(file.get()) != 0) return abandon(StorageStep::Flush, errno, temporary);
  if (file.reset() != 0) return abandon(StorageStep::Flush, errno, temporary);
  if (::renameat(dir.get(), temporary_name.c_str(), dir.get(), name.c_str()) != 0) {
    return abandon(StorageStep::Rename, errno, path);
  }
  // The folder's sync makes the rename itself survive a crash. Some file systems refuse fsync on
  // a folder; the rename has still taken place.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(StorageStep::SyncFolder, errno, folder);
  }
  return {};
}

std::expected<std::optional<std::string>, StorageError> read_stored_file(
    const std::filesystem::path& path, const StoredFileRules& rules) {
  auto opened = open_folder(folder_of(path));
  if (!opened) return std::unexpected(opened.error());
  if (*opened < 0) return std::optional<std::string>{};
  const Fd dir(*opened);
  const std::string name = path.filename().string();

  // Judged before opening: opening a FIFO would block and opening a device may act on it.
  struct stat info {};
  if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(StorageStep::Read, errno, path);
  }
  if (auto kind = not_regular(info.st_mode)) return refuse(StorageStep::Read, *kind, path);

  // The entry may have been replaced since: never follow a link, never wait on a FIFO, and judge
  // what was opened again.
  const Fd file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return refuse(StorageStep::Read, Refusal::SymbolicLink, path);
    return fail(StorageStep::Read, errno, path);
  }
  if (::fstat(file.get(), &info) != 0) return fail(StorageStep::Read, errno, path);
  if (auto checked = check_file(info, path, rules); !checked)
    return std::unexpected(checked.error());

  // The size may have grown since fstat: read at most one byte past the limit to notice.
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const std::uint64_t room = rules.max_bytes - content.size() + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buffer));
    const ssize_t n = ::read(file.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StorageStep::Read, errno, path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > rules.max_bytes) {
      return refuse(StorageStep::Read, Refusal::TooLarge, path, content.size(), rules.max_bytes);
    }
  }
  return std::optional<std::string>(std::move(content));
}

std::expected<std::size_t, StorageError> remove_stale_temporary_files(
    const std::filesystem::path& folder) {
  auto opened = open_folder(folder);
  if (!opened) return std::unexpected(opened.error());
  if (*opened < 0) return 0;
  const Fd dir(*opened);

  // The listing gets its own descriptor; closedir closes it.
  const int list_fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return fail(StorageStep::CheckFolder, errno, folder);
  DIR* list = ::fdopendir(list_fd);
  if (list == nullptr) {
    const int code = errno;
    ::close(list_fd);
    return fail(StorageStep::CheckFolder, code, folder);
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(list)) {
    const std::string_view name = entry->d_name;
    auto pid = temporary_writer(name);
    // A process that exists (even one of another user, EPERM) may still be writing.
    if (!pid || *pid == static_cast<std::uint64_t>(::getpid()) ||
        *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) ||
        ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH)
      continue;
    stale.emplace_back(name);
  }
  ::closedir(list);

  std::size_t removed = 0;
  for (const std::string& name : stale) {
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return fail(StorageStep::Clean, errno, folder / name);
    }
  }
  return removed;
}

}  // namespace quillmere::base::storage
