// Blocking reads and writes on pipe file descriptors.
#include "quillmere/session/pipe_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quillmere/base/posix/sigpipe_hold.hpp"

namespace quillmere::session::link {

namespace {

IoError system_failure(int error) { return IoError::stream(std::strerror(error)); }

class FdInput final : public ByteInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  ~FdInput() override { ::close(fd_); }

  IoResult<> read_exact(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_failure(errno));
      if (n == 0) return std::unexpected(IoError::unexpected_end());
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

class FdOutput final : public ByteOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  ~FdOutput() override { ::close(fd_); }

  IoResult<> write_all(std::span<const std::uint8_t> bytes) override {
    // A helper that went away must not end this process with SIGPIPE: the write fails with EPIPE
    // instead, and the link learns of it as of any other failure.
    base::posix::SigpipeHold hold;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        if (error == EPIPE) hold.raised();
        return std::unexpected(system_failure(error));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  // A pipe holds no buffer of this process.
  IoResult<> flush() override { return {}; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ByteInput> pipe_input(PipeHandle handle) {
  return std::make_unique<FdInput>(static_cast<int>(handle));
}
std::unique_ptr<ByteOutput> pipe_output(PipeHandle handle) {
  return std::make_unique<FdOutput>(static_cast<int>(handle));
}

PipeHandle standard_input() { return STDIN_FILENO; }
PipeHandle standard_output() { return STDOUT_FILENO; }

}  // namespace quillmere::session::link
