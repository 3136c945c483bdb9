#include "quillmere/protocol/wire_input.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quillmere/protocol/binary_codec.hpp"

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

TEST(WireInputTest, BinaryForm) {
  const CapturedEvent e{CapturedKind::Motion, 0, -3, 2, 1};
  const auto w = make_wire_input(e, steady_clock::time_point{},
                                 steady_clock::time_point{} + microseconds{300});
  EXPECT_EQ(w.event, e);
  const auto bytes = binary_codec::encode(w);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xac, 0x02, 0x02, 0x00, 0x05, 0x04, 0x01}));
  EXPECT_EQ(binary_codec::decode<WireInput>(bytes), w);
  auto bad = bytes;
  bad[2] = 0x04;
  EXPECT_EQ(binary_codec::decode<WireInput>(bad),
            std::unexpected(binary_codec::BinaryError::Invalid));
}

}  // namespace
}  // namespace quillmere::protocol
