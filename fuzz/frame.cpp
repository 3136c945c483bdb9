// Mesh frames arrive from any peer that completed a handshake: decoding must refuse every
// malformed frame without crashing, reading out of bounds or allocating without bound, and a frame
// it accepts must encode back to a stable form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quillmere/protocol/frame.hpp>
#include <quillmere/protocol/messages.hpp>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  auto message = protocol::frame::decode(std::span<const std::uint8_t>(data, size));
  if (!message) {
    (void)message.error().text();
    return 0;
  }
  auto first = protocol::frame::encode(*message);
  if (!first) std::abort();
  auto again = protocol::frame::decode(*first);
  if (!again) std::abort();
  auto second = protocol::frame::encode(*again);
  if (!second || *second != *first) std::abort();
  return 0;
}
