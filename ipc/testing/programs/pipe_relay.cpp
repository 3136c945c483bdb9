// pipe-relay PIPE: connects to a Configurator named pipe and copies its standard input to the
// pipe and the pipe's data to its standard output, until either side ends. It lets a script on
// the build machine speak to a Windows Node under Wine, whose pipes only Windows programs see.
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h first
// clang-format on

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using quillmere::base::win32::Handle;

// One overlapped read or write on `pipe`, waited for; the bytes moved, 0 when the pipe ended.
DWORD transfer(HANDLE pipe, void* data, DWORD size, bool write) {
  OVERLAPPED overlapped{};
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = event.get();
  const BOOL started = write ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                             : ::ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return 0;
  DWORD moved = 0;
  if (!::GetOverlappedResult(pipe, &overlapped, &moved, TRUE)) return 0;
  return moved;
}

// Copies the pipe's data to standard output until the pipe ends.
void pipe_to_output(HANDLE pipe) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  char buffer[65536];
  while (const DWORD got = transfer(pipe, buffer, sizeof buffer, false)) {
    DWORD written = 0;
    if (!::WriteFile(out, buffer, got, &written, nullptr) || written != got) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: pipe-relay PIPE\n", stderr);
    return 2;
  }
  const std::wstring name = quillmere::base::win32::wide(argv[1]);
  Handle pipe;
  // The Node may still be starting: its pipe is waited for up to ten seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pipe = Handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe.valid()) break;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) ||
        std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "pipe-relay: cannot open %s (error %lu)\n", argv[1], error);
      return 1;
    }
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), 1000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::thread reader(pipe_to_output, pipe.get());
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (transfer(pipe.get(), buffer, got, true) != got) break;
  }
  // The input ended: the reader's wait is cut short and the process ends with it.
  ::CancelIoEx(pipe.get(), nullptr);
  reader.detach();
  return 0;
}
