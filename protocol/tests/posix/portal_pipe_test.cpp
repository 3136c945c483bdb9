// Renderer lines written to a real non-blocking pipe (pipe2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::protocol::portal_messages {
namespace {

// A program message whose line is longer than `bytes`.
PortalMessage long_message(std::size_t bytes) {
  return PortalMessage::program({"ripple", 1, {std::vector<std::uint8_t>(bytes, 7)}, {}});
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

TEST(WritePortalMessage, OneLineInOneWrite) {
  Pipe pipe;
  const auto message = long_message(300);
  ASSERT_GT(portal_line(message).size(), 128u);
  const auto written = write_portal_message(pipe.write_end, message);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->full);
  EXPECT_EQ(pipe.drain(), portal_line(message));
}

TEST(WritePortalMessage, AFullPipeTakesNothingAndNeverAPart) {
  Pipe pipe;
  const auto message = long_message(2 * PIPE_BUF);
  const std::size_t size = portal_line(message).size();
  ASSERT_GT(size, static_cast<std::size_t>(PIPE_BUF));
  // Leave less room than the line needs.
  const int capacity = ::fcntl(pipe.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string filler(static_cast<std::size_t>(capacity) - size + 1, 'x');
  ASSERT_EQ(::write(pipe.write_end, filler.data(), filler.size()),
            static_cast<ssize_t>(filler.size()));
  const auto written = write_portal_message(pipe.write_end, message);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->full);
  EXPECT_EQ(pipe.drain(), filler);
  // Once the reader has caught up the same message goes out whole.
  EXPECT_FALSE(write_portal_message(pipe.write_end, message).value().full);
  EXPECT_EQ(pipe.drain(), portal_line(message));
}

TEST(WritePortalMessage, AGoneReaderIsTheWritesOwnFailure) {
  Pipe pipe;
  ::close(pipe.read_end);
  pipe.read_end = -1;
  const auto written = write_portal_message(pipe.write_end, PortalMessage::draw({}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace quillmere::protocol::portal_messages
