#include "quillmere/base/child_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillmere::base::process {
namespace {

// Files installed beside a program are found from this path, so it has to name the program file
// itself, in full.
TEST(RunningProgram, IsThisTestProgramsOwnFile) {
  const auto program = running_program();
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_TRUE(program->is_absolute()) << program->string();
  EXPECT_EQ(program->stem(), "base_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*program)) << program->string();
}

}  // namespace
}  // namespace quillmere::base::process
