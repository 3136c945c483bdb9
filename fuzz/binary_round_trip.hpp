#pragma once
// The check every binary decoder target makes: a decode may refuse its input, but a value it
// accepts must encode to bytes that decode and encode to the same bytes again (bytes are compared,
// not values: a record holding NaN is unequal to its own copy).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quillmere/protocol/binary_codec.hpp"

namespace fuzz {

template <class T>
void binary_round_trip(std::span<const std::uint8_t> input) {
  using namespace quillmere;
  auto value = protocol::binary_codec::decode<T>(input);
  if (!value) {
    (void)protocol::binary_codec::text(value.error());
    return;
  }
  const std::vector<std::uint8_t> first = protocol::binary_codec::encode(*value);
  auto again = protocol::binary_codec::decode<T>(first);
  if (!again) std::abort();
  if (protocol::binary_codec::encode(*again) != first) std::abort();
}

}  // namespace fuzz
