// The renderer program on Linux: exit statuses are 8 bits wide there, so the whole status also
// goes to the status pipe that the supervisor reads first.
#include "program_system.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "quillmere/renderer/program.hpp"

namespace quillmere::renderer::system {

namespace {

std::optional<int> status_fd() {
  const char* text = std::getenv(status_fd_variable.data());
  if (!text) return std::nullopt;
  int fd = -1;
  const std::string_view s(text);
  if (std::from_chars(s.data(), s.data() + s.size(), fd).ec != std::errc{} || fd < 0) {
    return std::nullopt;
  }
  return fd;
}

}  // namespace

std::expected<std::size_t, std::string> read_input(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return 0;
    return std::unexpected(std::string(std::strerror(errno)));
  }
}

void write_error(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

void exit_with(std::uint32_t status) {
  if (const auto fd = status_fd()) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(status), static_cast<unsigned char>(status >> 8),
        static_cast<unsigned char>(status >> 16), static_cast<unsigned char>(status >> 24)};
    ssize_t n = 0;
    do {
      n = ::write(*fd, bytes, sizeof bytes);
    } while (n < 0 && errno == EINTR);
  }
  std::_Exit(static_cast<int>(status & 0xFF));
}

void wait_forever() {
  for (;;) pause();
}

}  // namespace quillmere::renderer::system
