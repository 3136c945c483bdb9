// The renderer program on Windows: the exit code is 32 bits wide, so it carries the whole status.
// The input is the client end of the renderer's pipe (or any handle), read in binary.
#include "program_system.hpp"

#include <io.h>

#include <string>

#include "quillmere/base/win32/system.hpp"

namespace quillmere::renderer::system {

namespace {

HANDLE handle_of(int fd) {
  if (fd == 0) return GetStdHandle(STD_INPUT_HANDLE);
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

std::expected<std::size_t, std::string> read_input(int fd, char* data, std::size_t size) {
  const HANDLE input = handle_of(fd);
  // A renderer started without standard input has nothing to read.
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  if (ReadFile(input, data, static_cast<DWORD>(size), &got, nullptr)) return got;
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  return std::unexpected(base::win32::error_text(error));
}

void write_error(std::string_view text) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  (void)WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void exit_with(std::uint32_t status) {
  // At once, without the libraries' detach routines, while the engine thread may still draw.
  TerminateProcess(GetCurrentProcess(), status);
  for (;;) Sleep(INFINITE);
}

void wait_forever() {
  for (;;) Sleep(INFINITE);
}

}  // namespace quillmere::renderer::system
