// The POSIX write of a renderer line: the pipe is a non-blocking pipe made with pipe2.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "quillmere/base/posix/sigpipe_hold.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::protocol::portal_messages {

namespace {

// Free room of a pipe, when the system tells it.
std::optional<std::size_t> pipe_room(int fd) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  int unread = 0;
  if (capacity < 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  return unread >= capacity ? 0 : static_cast<std::size_t>(capacity - unread);
}

}  // namespace

// A pipe's write is all-or-nothing only up to PIPE_BUF bytes; a longer line is written only when
// the pipe has room for all of it, so that a line is never cut (the writer is the pipe's only
// writer, so the room can only grow between the look and the write). A write to a pipe whose
// reader is gone fails with EPIPE and raises no SIGPIPE for the process.
std::expected<std::size_t, std::error_code> write_to_pipe(int fd, std::span<const char> bytes) {
  if (bytes.size() > PIPE_BUF) {
    if (auto room = pipe_room(fd); room && *room < bytes.size()) return 0;
  }
  ssize_t n = 0;
  int error = 0;
  {
    base::posix::SigpipeHold hold;
    do {
      n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    if (error == EPIPE) hold.raised();
  }

  if (n >= 0) return static_cast<std::size_t>(n);
  if (error == EAGAIN || error == EWOULDBLOCK) return 0;
  return std::unexpected(std::error_code(error, std::generic_category()));
}

}  // namespace quillmere::protocol::portal_messages
