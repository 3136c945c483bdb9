// What the facade writes to a real standard error: filtered by SPDLOG_LEVEL, coloured only on a
// terminal and never with NO_COLOR. Needs a pseudo-terminal, so it runs on Linux.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quillmere/base/log.hpp"

namespace quillmere::base::log {
namespace {

// Captures what the facade writes to standard error, optionally through a terminal (colour is
// only ever chosen for terminals).
class StderrCapture {
 public:
  explicit StderrCapture(bool terminal) {
    std::fflush(stderr);
    saved_ = dup(2);
    if (terminal) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY);
      grantpt(master_);
      unlockpt(master_);
      write_end_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
      read_end_ = master_;
    } else {
      int p[2];
      if (pipe(p) != 0) std::abort();
      read_end_ = p[0];
      write_end_ = p[1];
    }
    dup2(write_end_, 2);
  }
  std::string finish() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(write_end_);
    fcntl(read_end_, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(read_end_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(read_end_);
    return out;
  }

 private:
  int saved_ = -1, master_ = -1, read_end_ = -1, write_end_ = -1;
};

TEST(LogOutput, EnvironmentFilterAndNoColour) {
  setenv("SPDLOG_LEVEL", "error,quillmere_core::mesh=debug", 1);
  setenv("NO_COLOR", "1", 1);
  StderrCapture plain(true);  // the sink decides on colour when it is made
  init_from_environment();
  debug("quillmere_core::mesh::node", "shown", {field("k", "v")});
  warn("quillmere_core::pipe", "hidden");
  const std::string out = plain.finish();
  EXPECT_NE(out.find("quillmere_core::mesh::node: shown k=v"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;

  unsetenv("NO_COLOR");
  setenv("TERM", "xterm", 0);
  StderrCapture coloured(true);
  init_from_environment();
  error("quillmere_core::pipe", "in colour");
  EXPECT_NE(coloured.finish().find('\x1b'), std::string::npos);

  unsetenv("SPDLOG_LEVEL");
  init_from_environment();
}

}  // namespace
}  // namespace quillmere::base::log
