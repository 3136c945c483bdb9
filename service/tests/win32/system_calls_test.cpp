// The Win32 system halves of the host: the name hold (a named event that exists while its holder
// lives) and the failure of the last system call.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "windows_host/system.hpp"

namespace quillmere::service::windows_host {
namespace {

TEST(HoldName, ASecondHoldIsRefusedUntilTheFirstIsReleased) {
  const std::string name = "quillmere-hold-test-" + std::to_string(GetCurrentProcessId());
  auto first = system::hold_name(name);
  ASSERT_TRUE(first) << first.error().text;

  auto second = system::hold_name(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, error_already_exists);
  EXPECT_NE(second.error().text.find("(os error 183)"), std::string::npos) << second.error().text;
  // Another name is free meanwhile.
  EXPECT_TRUE(system::hold_name(name + "-other"));

  first->reset();
  auto again = system::hold_name(name);
  EXPECT_TRUE(again) << again.error().text;
}

TEST(LastError, IsAFailureEvenWhenTheCallSetNoCode) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(system::last_error().code, 5u);
  EXPECT_NE(system::last_error().text.find("(os error 5)"), std::string::npos);
  // A failure must not carry 0: the service would report it as a clean stop.
  SetLastError(ERROR_SUCCESS);
  const SystemError none = system::last_error();
  EXPECT_EQ(none.code, error_gen_failure);
  EXPECT_EQ(none.text, "the system call failed without an error code");
  EXPECT_EQ(exit_code_of(HostError::wrap("read the console session", none)), error_gen_failure);
}

}  // namespace
}  // namespace quillmere::service::windows_host
