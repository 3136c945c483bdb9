#pragma once
// A Configurator client of the Windows named pipe for tests: blocking reads and writes of frames
// on a plain pipe handle. Windows-only (the win32/ test folders).

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h first
// clang-format on

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::ipc::testing {

// A name of its own for each test's pipe.
std::string unique_pipe_name();

class PipeClient {
 public:
  // Connects, waiting up to `limit` for the server to listen.
  explicit PipeClient(const std::string& name,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
  bool connected() const { return pipe_.valid(); }
  // Sends {"id":id,"request":request} as one frame.
  bool send(std::uint64_t id, std::string_view request);
  bool send_raw(std::string_view bytes);
  // The next frame's JSON text; empty when the pipe ended.
  std::string frame();

 private:
  bool read(void* data, std::size_t size);
  base::win32::Handle pipe_;
};

}  // namespace quillmere::ipc::testing
