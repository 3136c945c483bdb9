// The Windows write of a renderer line: the descriptor stands for the server end of a
// non-blocking message pipe, which takes a whole line or, when its buffer has no room for it,
// nothing.
#include <io.h>

#include "quillmere/base/win32/system.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::protocol::portal_messages {

std::expected<std::size_t, std::error_code> write_to_pipe(int fd, std::span<const char> bytes) {
  const auto pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (pipe == INVALID_HANDLE_VALUE)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  DWORD written = 0;
  if (::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return written;
  switch (const DWORD error = ::GetLastError()) {
    case ERROR_NO_DATA:  // the reader has closed its end
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    default:
      return std::unexpected(base::win32::error_code(error));
  }
}

}  // namespace quillmere::protocol::portal_messages
