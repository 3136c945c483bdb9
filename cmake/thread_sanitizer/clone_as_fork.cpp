// Linked only into the programs that start children through Qt's QProcess in a ThreadSanitizer
// build (scripts/sanitize --threads).
//
// QProcess starts a child with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD): the child runs on the
// parent's memory until it calls execve. The clang 16 ThreadSanitizer runtime does not intercept
// clone, so the child's first intercepted call finds the parent thread's state and the runtime
// aborts ("CHECK failed: tsan_rtl.cpp:253 ((!thr->slot)) != (0)"). This definition takes the
// place of glibc's clone in the program and starts such a child with fork() instead, which the
// runtime does intercept; the pidfd the caller asked for is opened on the new process. The child
// function reports failures through a pipe of its own, so it does not need the shared memory.
// Any other use of clone goes to glibc's unchanged.

#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list more;
  va_start(more, arg);
  auto* parent_tid = va_arg(more, pid_t*);
  void* tls = va_arg(more, void*);
  auto* child_tid = va_arg(more, pid_t*);
  va_end(more);
  const int vfork_like = CLONE_VM | CLONE_VFORK;
  // A thread, or a child that shares more than memory with its parent, is left to glibc.
  const int shared = CLONE_THREAD | CLONE_SETTLS | CLONE_FILES | CLONE_FS | CLONE_SIGHAND;
  if ((flags & vfork_like) == vfork_like && (flags & shared) == 0) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn(arg));
    if (pid < 0) return -1;
    if ((flags & CLONE_PIDFD) != 0) {
      const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
      if (pidfd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
      }
      *reinterpret_cast<int*>(parent_tid) = static_cast<int>(pidfd);
    }
    return pid;
  }
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto real = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
