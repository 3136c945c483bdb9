#include "package_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quillmere::portals {
namespace {

std::string cannot_read(int code) {
  return fmt::format("cannot read the file: {} (os error {})", std::system_category().message(code),
                     code);
}

}  // namespace

std::expected<EntryInfo, std::string> look_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(cannot_read(errno));
  EntryInfo info;
  info.kind = S_ISREG(st.st_mode)   ? EntryKind::Regular
              : S_ISDIR(st.st_mode) ? EntryKind::Folder
                                    : EntryKind::Other;
  info.size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  return info;
}

std::expected<std::vector<std::uint8_t>, std::string> read_limited(
    const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno == ELOOP ? "not a regular file" : cannot_read(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(S_ISREG(st.st_mode) ? cannot_read(code) : "not a regular file");
  }
  auto bytes = read_bounded(
      static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), limit,
      [&](std::uint8_t* at, std::size_t room) -> std::expected<std::size_t, std::string> {
        for (;;) {
          const ssize_t n = ::read(fd, at, room);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return std::unexpected(cannot_read(errno));
        }
      });
  ::close(fd);
  return bytes;
}

}  // namespace quillmere::portals
