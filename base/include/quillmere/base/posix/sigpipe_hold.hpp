#pragma once

// SIGPIPE held back on the calling thread while it writes to a pipe or socket, and one that the
// write raised taken before the signal is let through again, so that a gone reader is a failed
// write (EPIPE), never the end of the process. Linux only.

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace quillmere::base::posix {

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
  // The write failed with EPIPE: the signal it raised is taken at the end of the hold (one that
  // was pending before the hold is left for the process).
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

}  // namespace quillmere::base::posix
