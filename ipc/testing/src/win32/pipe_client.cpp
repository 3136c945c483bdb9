#include "quillmere/ipc_testing/pipe_client.hpp"

#include <thread>

#include "quillmere/base/random.hpp"

namespace quillmere::ipc::testing {

std::string unique_pipe_name() {
  return "\\\\.\\pipe\\quillmere-test-" + base::random::hex_token128();
}

PipeClient::PipeClient(const std::string& name, std::chrono::milliseconds limit) {
  const std::wstring wide = base::win32::wide(name);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    pipe_ = base::win32::Handle(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe_.valid()) return;
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(wide.c_str(), 1000);  // between two listening instances
    } else if (error == ERROR_FILE_NOT_FOUND) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not listening yet
    } else {
      return;
    }
  } while (std::chrono::steady_clock::now() < deadline);
}

bool PipeClient::send(std::uint64_t id, std::string_view request) {
  const std::string body =
      "{\"id\":" + std::to_string(id) + ",\"request\":" + std::string(request) + "}";
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(body.size() >> (8 * i));
  return send_raw(bytes + body);
}

bool PipeClient::send_raw(std::string_view bytes) {
  DWORD written = 0;
  return ::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

std::string PipeClient::frame() {
  std::uint8_t prefix[4];
  if (!read(prefix, 4)) return {};
  const std::uint32_t n =
      prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  std::string body(n, '\0');
  if (!read(body.data(), n)) return {};
  return body;
}

bool PipeClient::read(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD got = 0;
    if (!::ReadFile(pipe_.get(), p, static_cast<DWORD>(size), &got, nullptr) || got == 0)
      return false;
    p += got;
    size -= got;
  }
  return true;
}

}  // namespace quillmere::ipc::testing
