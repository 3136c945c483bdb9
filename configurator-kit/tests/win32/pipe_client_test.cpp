// The Configurator's named-pipe stream on Windows: close() ends its reads, also the one that is
// issued only after the close (a connection's reader loops to its next read while it is disposed).

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
// clang-format on

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "quillmere/configurator_kit/pipe.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;

// A server end that accepts the client and never writes or hangs up.
struct SilentServer {
  std::string name = "quillmere-test-" + std::to_string(std::random_device()());
  HANDLE pipe = ::CreateNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
  ~SilentServer() { ::CloseHandle(pipe); }
};

TEST(WindowsPipeStream, CloseEndsAReadInProgressAndEveryLaterRead) {
  SilentServer server;
  ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  auto opened = asio::co_spawn(io, open_pipe(server.name), asio::use_future).get();
  ASSERT_TRUE(opened) << opened.error().message;
  auto& stream = **opened;
  std::uint8_t byte = 0;
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "read after the close" : "read in progress");
    if (close_first) stream.close();
    auto reading = asio::co_spawn(io, stream.read_some(std::span(&byte, 1)), asio::use_future);
    if (!close_first) {
      EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
      stream.close();
    }
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    const auto read = reading.get();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, 0u);
  }
  opened->reset();
  work.reset();
  thread.join();
}

}  // namespace
}  // namespace quillmere::configurator_kit
