// The Windows build reads the version of the system it runs on.
#include <gtest/gtest.h>

#include <cstdint>

#include "quillmere/package/version.hpp"

namespace quillmere::package {
namespace {

// The kernel's own record of its version, mapped read-only into every process
// (KUSER_SHARED_DATA: NtMajorVersion and NtMinorVersion).
std::uint32_t shared_data(std::uintptr_t offset) {
  return *reinterpret_cast<const volatile std::uint32_t*>(0x7FFE0000 + offset);
}

TEST(SystemOsVersion, IsTheVersionOfTheRunningSystem) {
  const std::optional<OsVersionInfo> read = system_os_version().read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->major, shared_data(0x26C));
  EXPECT_EQ(read->minor, shared_data(0x270));
  EXPECT_GT(read->build, 0u);
  const HostPlatform& host = HostPlatform::current();
  ASSERT_TRUE(host.os_version);
  EXPECT_EQ(host.os_version, HostPlatform::detect(system_os_version()).os_version);
}

}  // namespace
}  // namespace quillmere::package
