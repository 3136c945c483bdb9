#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "quillmere/base/record.hpp"

namespace quillmere::protocol {

// A captured input event as the session helper hands it on. It stands in until the capture
// layer defines its own event type; the shape is a kind and a few integers.
enum class CapturedKind : std::uint8_t { Key, Button, Motion, Wheel };
inline constexpr std::uint32_t captured_kind_count = 4;
constexpr auto describe(record::Tag<CapturedKind>) {
  return record::enumeration<CapturedKind>(
      record::unit("Key", CapturedKind::Key), record::unit("Button", CapturedKind::Button),
      record::unit("Motion", CapturedKind::Motion), record::unit("Wheel", CapturedKind::Wheel));
}

struct CapturedEvent {
  CapturedKind kind = CapturedKind::Key;
  std::uint32_t code = 0;  // key code or button number
  std::int32_t dx = 0;     // motion or wheel delta
  std::int32_t dy = 0;
  std::uint32_t flags = 0;  // key-up, injected and similar marks

  friend bool operator==(const CapturedEvent&, const CapturedEvent&) = default;
};
constexpr auto describe(record::Tag<CapturedEvent>) {
  return record::fields<CapturedEvent>(
      "CapturedEvent", record::required("kind", &CapturedEvent::kind),
      record::required("code", &CapturedEvent::code), record::required("dx", &CapturedEvent::dx),
      record::required("dy", &CapturedEvent::dy), record::required("flags", &CapturedEvent::flags));
}

// One captured input event as it crosses the session link, with how long ago it was captured.
struct WireInput {
  std::uint64_t age_us = 0;
  CapturedEvent event;

  friend bool operator==(const WireInput&, const WireInput&) = default;
};
constexpr auto describe(record::Tag<WireInput>) {
  return record::fields<WireInput>("WireInput", record::required("age_us", &WireInput::age_us),
                                   record::required("event", &WireInput::event));
}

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

template <class Clock, class Duration>
WireInput make_wire_input(const CapturedEvent& event,
                          std::chrono::time_point<Clock, Duration> captured,
                          std::chrono::time_point<Clock, Duration> now) {
  return WireInput{age_us(captured, now), event};
}

}  // namespace quillmere::protocol
