// The panic hook of the file log: an unhandled exception is logged as "panic" and nothing is
// written to standard error. Needs a signal exit, so it runs on Linux.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/service/logging.hpp"

namespace quillmere::service::logging {
namespace {

TEST(PanicHook, AnUnhandledExceptionIsLoggedAsPanic) {
  base::testing::TempFolder folder;
  EXPECT_EXIT(
      {
        init_file_log(folder.path(), "service");
        std::thread([] { throw std::runtime_error("the replica is gone"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  EXPECT_THAT(text, ::testing::HasSubstr("error panic info=\"terminate called after throwing an "
                                         "exception: the replica is gone\""));
}

}  // namespace
}  // namespace quillmere::service::logging
