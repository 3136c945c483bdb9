// Blocking reads and writes on pipe file descriptors.
#include "quillmere/session/pipe_stream.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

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

// SIGPIPE is held back on the writing thread during the write, and one the write raised is taken
// before it is let through again, so that a gone reader is a failed write, never the end of the
// process.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  void raised() { raised_ = true; }
  ~SigpipeHold() {
    if (raised_ && !was_pending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_signal_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_signal_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

class FdOutput final : public ByteOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  ~FdOutput() override { ::close(fd_); }

  IoResult<> write_all(std::span<const std::uint8_t> bytes) override {
    SigpipeHold hold;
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

}  // namespace quillmere::session::link
