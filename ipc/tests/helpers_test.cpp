#include "quillmere/ipc/helpers.hpp"

#include <gtest/gtest.h>

namespace quillmere::ipc {
namespace {

TEST(Helpers, ConstantTimeComparison) {
  EXPECT_FALSE(constant_time_eq("abc", "abcd"));
  EXPECT_TRUE(constant_time_eq("", ""));
  for (std::size_t n : {1, 4, 31, 32, 33, 100}) {
    const std::string a(n, 'x');
    std::string b = a;
    EXPECT_TRUE(constant_time_eq(a, b)) << n;
    b.back() = 'y';
    EXPECT_FALSE(constant_time_eq(a, b)) << n;
  }
}

}  // namespace
}  // namespace quillmere::ipc
