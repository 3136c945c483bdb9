// Decodes arbitrary bytes as one Mesh message. A decode may fail but must never crash, leak or
// over-allocate; whatever decodes must encode to bytes that decode to the same encoding again,
// and the registers it carries must measure exactly what they encode to.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/protocol/registers.hpp"

namespace {

std::vector<std::uint8_t> encode(const quillmere::protocol::messages::PeerMessage& m) {
  quillmere::protocol::binary_codec::Writer w;
  m.encode(w);
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillmere::protocol::messages::PeerMessage;
  auto decoded = PeerMessage::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;

  // Compare encodings rather than values: a NaN decoded from the input is unequal to itself.
  const auto first = encode(*decoded);
  if (first.size() > size) std::abort();  // a message is never longer than its input
  auto again = PeerMessage::decode(first);
  if (!again || encode(*again) != first) std::abort();

  if (const auto* regs = decoded->get_if<quillmere::protocol::messages::Registers>()) {
    for (const auto& reg : regs->registers) {
      if (quillmere::protocol::registers::encoded_size(reg) !=
          quillmere::protocol::binary_codec::encode(reg).size())
        std::abort();
    }
  }
  return 0;
}
