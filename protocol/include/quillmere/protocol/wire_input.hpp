#pragma once
// The age of captured input as it crosses the session link: the helper sends each event with the
// microseconds since its capture, so that the service can date it on its own clock.

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace quillmere::protocol {

// Whole microseconds from `captured` to `now`: 0 when the capture is later than `now`, and the
// largest 64-bit value when the count does not fit.
template <class Clock, class Duration>
requires std::is_integral_v<typename Duration::rep> std::uint64_t age_us(
    std::chrono::time_point<Clock, Duration> captured,
    std::chrono::time_point<Clock, Duration> now) {
  if (captured >= now) return 0;
  using Rep = typename Duration::rep;
  using URep = std::make_unsigned_t<Rep>;
  // now > captured, so the unsigned difference of the counts is exact even when the signed
  // one would overflow.
  const URep ticks = static_cast<URep>(static_cast<URep>(now.time_since_epoch().count()) -
                                       static_cast<URep>(captured.time_since_epoch().count()));
  using Ratio = std::ratio_divide<typename Duration::period, std::micro>;
  const unsigned __int128 us = static_cast<unsigned __int128>(ticks) * Ratio::num / Ratio::den;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return us > max ? max : static_cast<std::uint64_t>(us);
}

}  // namespace quillmere::protocol
