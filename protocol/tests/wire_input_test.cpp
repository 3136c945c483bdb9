#include "quillmere/protocol/wire_input.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere::protocol {
namespace {

using namespace std::chrono;

TEST(WireInputTest, AgeRules) {
  using Ns = time_point<steady_clock, nanoseconds>;
  using Sec = time_point<system_clock, seconds>;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const Ns t0{nanoseconds{1'000'000}};
  EXPECT_EQ(age_us(t0, t0), 0u);
  EXPECT_EQ(age_us(t0, t0 + nanoseconds{999}), 0u);  // whole microseconds only
  EXPECT_EQ(age_us(t0, t0 + nanoseconds{2'500}), 2u);
  EXPECT_EQ(age_us(t0 + milliseconds{1}, t0), 0u);  // capture after the moment of building
  // The signed difference of these overflows; the age does not.
  EXPECT_EQ(age_us(Ns::min(), Ns::max()), max / 1000);
  EXPECT_EQ(age_us(Sec{seconds{0}}, Sec{seconds{7}}), 7'000'000u);
  EXPECT_EQ(age_us(Sec::min(), Sec::max()), max);  // does not fit in 64 bits
}

}  // namespace
}  // namespace quillmere::protocol
