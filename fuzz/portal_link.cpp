// The session helper decodes the Portal records of the service's Program, Draw and Crossings
// requests from the link's bytes. The first byte picks the record; the rest is decoded. A decode
// must refuse malformed input without crashing, reading out of bounds or allocating without
// bound, and a record it accepts must encode to bytes that decode and encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <quillmere/protocol/binary_codec.hpp>
#include <quillmere/protocol/portal_codec.hpp>
#include <span>
#include <vector>

#include "binary_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::protocol::portal_messages;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz::binary_round_trip<PortalProgram>(rest);
      break;
    case 1:
      fuzz::binary_round_trip<std::vector<PortalLayer>>(rest);
      break;
    case 2:
      fuzz::binary_round_trip<std::vector<CrossingStrip>>(rest);
      break;
    case 3:
      fuzz::binary_round_trip<PortalFailure>(rest);
      break;
  }
  return 0;
}
