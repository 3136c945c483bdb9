#include "logging/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillmere::service::logging {
namespace {

class FileWriter final : public base::log::LineWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  ~FileWriter() override { ::close(fd_); }

  std::optional<std::string> write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::string("could not write the log file: ") + std::strerror(errno);
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<base::log::LineWriter>, std::error_code> create_log_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::make_unique<FileWriter>(fd);
}

bool name_taken(const std::error_code& error) { return error.value() == EEXIST; }

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace quillmere::service::logging
