#include "quillmere/renderer/program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "quillmere/renderer/recording_device.hpp"

namespace quillmere::renderer {
namespace {

TEST(RendererProgram, EngineStatuses) {
  struct Case {
    const char* name;
    EngineEnd end;
    std::uint32_t status;
  } cases[] = {
      {"a program of revision 7", {7, {}}, 0xF0000007},
      {"only the low 28 bits of the revision", {0x123456789, {}}, 0xF3456789},
      {"a failure with its code", {std::nullopt, {0x887A0005, "device removed"}}, 0x887A0005},
      // Not 0: that would read as a clean end of input and the supervisor would never say.
      {"a failure without a code", {std::nullopt, {0, "no code"}}, status_engine_failed},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_status(c.end), c.status) << c.name;
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    ::close(read);
    if (write >= 0) ::close(write);
  }
  void send_and_close(std::string_view text) {
    EXPECT_EQ(::write(write, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(write);
    write = -1;
  }
};

TEST(RendererProgram, ReadsEveryLineIntoTheQueue) {
  Pipe pipe;
  pipe.send_and_close("{\"Draw\":[]}\r\n{\"Crossings\":[]}\n{\"Draw\":[]}");
  MessageQueue queue;
  ASSERT_TRUE(read_messages(pipe.read, queue));
  int count = 0;
  while (queue.try_receive()) ++count;
  EXPECT_EQ(count, 3);
}

TEST(RendererProgram, AnEngineThatIsGoneEndsTheReader) {
  Pipe pipe;
  pipe.send_and_close("{\"Draw\":[]}\n{\"Draw\":[]}\n");
  MessageQueue queue;
  queue.close_receiver();
  const auto r = read_messages(pipe.read, queue);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadFailure::Kind::EngineGone);
}

TEST(RendererProgram, TheEngineEndsOnAQuitAndOnStop) {
  // What the program's engine thread runs: a quit of the window system ends the loop, and the
  // thread then ends the process (status 3) unless Stop was sent.
  SimulatedWindowSystem windows;
  testing::RecordingDevice device;
  auto engine = Engine::start(device, windows, {}, Clock::now());
  ASSERT_TRUE(engine);
  MessageQueue queue;
  windows.post_quit();
  EXPECT_TRUE(engine::run(**engine, windows, queue));
  queue.send(Stop{});
  EXPECT_TRUE(engine::run(**engine, windows, queue));
}

}  // namespace
}  // namespace quillmere::renderer
