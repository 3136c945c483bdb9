#include "quillmere/base/storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "quillmere/base/random.hpp"

namespace quillmere::storage {
namespace {

std::string_view step_text(StorageStep step) {
  switch (step) {
    case StorageStep::CreateFolder:
      return "could not create the folder";
    case StorageStep::CreateTemporary:
      return "could not create the temporary file";
    case StorageStep::Write:
      return "could not write the temporary file";
    case StorageStep::Flush:
      return "could not flush the temporary file";
    case StorageStep::Rename:
      return "could not rename the temporary file";
    case StorageStep::SyncFolder:
      return "could not sync the folder";
    case StorageStep::Read:
      return "could not read the file";
  }
  return "storage failure";
}

std::unexpected<StorageError> fail(StorageStep step, int code) {
  return std::unexpected(StorageError{step, code});
}

std::expected<void, StorageError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StorageStep::Write, errno);
    }
    // A write that accepts nothing would loop forever.
    if (n == 0) return fail(StorageStep::Write, EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, StorageError> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(StorageStep::SyncFolder, errno);
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  // Some file systems refuse fsync on a folder; the rename has still taken place.
  if (rc != 0 && code != EINVAL && code != ENOTSUP) return fail(StorageStep::SyncFolder, code);
  return {};
}

}  // namespace

std::string StorageError::text() const {
  return fmt::format("{}: {} (os error {})", step_text(step), std::strerror(code), code);
}

std::string text(const StorageError& error) { return error.text(); }

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t pid,
                                     std::uint64_t random) {
  std::filesystem::path temporary = target;
  temporary.replace_extension(fmt::format("{}-{:016x}.tmp", pid, random));
  return temporary;
}

std::expected<void, StorageError> create_data_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  // Walk down from the root so every folder this call creates gets 0700 (std::filesystem would
  // create them with 0777 less the umask).
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int code = errno;
    // An existing folder above us may also answer with a permission error; only a missing or
    // non-folder component is a failure.
    struct stat existing {};
    if (code != EEXIST && (::stat(current.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))) {
      return fail(StorageStep::CreateFolder, code);
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(StorageStep::CreateFolder, errno);
  if (!S_ISDIR(info.st_mode)) return fail(StorageStep::CreateFolder, ENOTDIR);
  return {};
}

std::expected<void, StorageError> write_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto created = create_data_folder(folder); !created) return created;
  }

  // Drawn afresh from the strong source for every write, so no other process can guess the name
  // and plant a file or link there first.
  const std::filesystem::path temporary =
      temporary_path(path, static_cast<std::uint64_t>(::getpid()), random::u64());

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(StorageStep::CreateTemporary, errno);

  auto abandon = [&](StorageStep step, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return fail(step, code);
  };

  if (auto written = write_all(fd, bytes); !written)
    return abandon(written.error().step, written.error().code);
  if (::fsync(fd) != 0) return abandon(StorageStep::Flush, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(StorageStep::Flush, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(StorageStep::Rename, errno);
  return sync_folder(folder);
}

std::expected<void, StorageError> write_atomically(const std::filesystem::path& path,
                                                   std::string_view text) {
  return write_atomically(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::optional<std::string>, StorageError> read_file(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(StorageStep::Read, errno);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(StorageStep::Read, code);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

}  // namespace quillmere::storage
