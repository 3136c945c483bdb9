// Layout and Portal records arrive inside register batches and messages from other Nodes, so their
// binary readers see arbitrary bytes. The first byte picks the record; the rest is decoded. A
// decode must refuse malformed input without crashing, reading out of bounds or allocating without
// bound, and a record it accepts must encode to bytes that decode and encode to the same bytes
// again (bytes are compared, not records: a record holding NaN is unequal to its own copy).
#include <cstddef>
#include <cstdint>
#include <quillmere/protocol/layout_codec.hpp>
#include <span>
#include <vector>

#include "binary_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      fuzz::binary_round_trip<domain::Screen>(rest);
      break;
    case 1:
      fuzz::binary_round_trip<domain::Topology>(rest);
      break;
    case 2:
      fuzz::binary_round_trip<domain::PortalSettings>(rest);
      break;
    case 3:
      fuzz::binary_round_trip<domain::PortalChoice>(rest);
      break;
    case 4:
      fuzz::binary_round_trip<domain::UserPalette>(rest);
      break;
    case 5:
      fuzz::binary_round_trip<domain::Window>(rest);
      break;
  }
  return 0;
}
