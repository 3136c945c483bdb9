#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "quillmere/service/crash_reporting.hpp"

namespace quillmere::service::crash_reporting {
namespace {

// Everything the handler needs is prepared before a crash: it may only make async-signal-safe
// calls.
char dump_prefix[4096];
std::size_t dump_prefix_length = 0;
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
alignas(16) char alternate_stack[64 * 1024];

std::size_t put(char* out, std::size_t at, std::size_t size, const char* text) {
  while (*text && at + 1 < size) out[at++] = *text++;
  return at;
}

std::size_t put_number(char* out, std::size_t at, std::size_t size, unsigned long value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < sizeof digits);
  while (n && at + 1 < size) out[at++] = digits[--n];
  return at;
}

void write_all(int fd, const char* text, std::size_t length) {
  while (length) {
    const ssize_t n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

void on_fatal_signal(int signal_number) {
  char path[sizeof dump_prefix + 64];
  std::memcpy(path, dump_prefix, dump_prefix_length);
  std::size_t at = dump_prefix_length;
  at = put_number(path, at, sizeof path, static_cast<unsigned long>(::getpid()));
  at = put(path, at, sizeof path, "-");
  at = put_number(path, at, sizeof path, static_cast<unsigned long>(::time(nullptr)));
  at = put(path, at, sizeof path, ".dmp");
  path[at] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char head[256];
    std::size_t h = put(head, 0, sizeof head, "quillmere crash dump\nrelease ");
    h = put(head, h, sizeof head, release.data());
    h = put(head, h, sizeof head, "\nsignal ");
    h = put_number(head, h, sizeof head, static_cast<unsigned long>(signal_number));
    h = put(head, h, sizeof head, "\npid ");
    h = put_number(head, h, sizeof head, static_cast<unsigned long>(::getpid()));
    h = put(head, h, sizeof head, "\nstack\n");
    write_all(fd, head, h);
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, fd);
    ::close(fd);
  }
  // Die of the signal as the process would have.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void install_dump_writer(const std::filesystem::path& folder) {
  const std::string prefix = (folder / "crash-").string();
  if (prefix.size() >= sizeof dump_prefix) return;
  std::memcpy(dump_prefix, prefix.data(), prefix.size());
  dump_prefix_length = prefix.size();
  // backtrace loads its unwinder on first use, which is not safe inside a handler: load it now.
  void* warm[1];
  ::backtrace(warm, 1);
  // A stack of its own: a crash from a stack overflow leaves none to run the handler on. A fault
  // inside the handler meets the default action (SA_RESETHAND) instead of the handler again.
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : fatal_signals) ::sigaction(s, &action, nullptr);
}

}  // namespace quillmere::service::crash_reporting
