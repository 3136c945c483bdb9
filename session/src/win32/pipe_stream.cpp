// Blocking reads and writes on pipe HANDLEs.
#include "quillmere/session/pipe_stream.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

namespace quillmere::session::link {

namespace {

IoError system_failure(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n > 0 ? std::string(text, n) : "Windows error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return IoError::stream(std::move(message));
}

HANDLE as_handle(PipeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

class HandleInput final : public ByteInput {
 public:
  explicit HandleInput(HANDLE handle) : handle_(handle) {}
  ~HandleInput() override { CloseHandle(handle_); }

  IoResult<> read_exact(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
      if (!ReadFile(handle_, out.data() + done, want, &n, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
          return std::unexpected(IoError::unexpected_end());
        }
        return std::unexpected(system_failure(error));
      }
      if (n == 0) return std::unexpected(IoError::unexpected_end());
      done += n;
    }
    return {};
  }

 private:
  HANDLE handle_;
};

class HandleOutput final : public ByteOutput {
 public:
  explicit HandleOutput(HANDLE handle) : handle_(handle) {}
  ~HandleOutput() override { CloseHandle(handle_); }

  IoResult<> write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      if (!WriteFile(handle_, bytes.data() + done, want, &n, nullptr)) {
        return std::unexpected(system_failure(GetLastError()));
      }
      done += n;
    }
    return {};
  }
  // Nothing of a frame is held in this process. (FlushFileBuffers would wait until the reader
  // had read everything in the pipe.)
  IoResult<> flush() override { return {}; }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<ByteInput> pipe_input(PipeHandle handle) {
  return std::make_unique<HandleInput>(as_handle(handle));
}
std::unique_ptr<ByteOutput> pipe_output(PipeHandle handle) {
  return std::make_unique<HandleOutput>(as_handle(handle));
}

PipeHandle standard_input() { return reinterpret_cast<PipeHandle>(GetStdHandle(STD_INPUT_HANDLE)); }
PipeHandle standard_output() {
  return reinterpret_cast<PipeHandle>(GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace quillmere::session::link
