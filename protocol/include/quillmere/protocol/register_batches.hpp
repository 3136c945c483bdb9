#pragma once
// Register batches: a list of registers cut into Registers messages that each fit a frame, by
// count and by encoded size. A member may have to send its whole replica at once; every batch
// holds at most `max_count` registers and at most max_batch_bytes of encoded registers, except
// that the first register of a batch always stays in it, however large it is.

#include <concepts>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/protocol/messages.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::protocol::registers {

// The byte limit of one batch: half the frame limit.
inline constexpr std::size_t max_batch_bytes = 524'288;
// The count the connection manager passes.
inline constexpr std::size_t links_batch_count = 128;

// Cuts `registers` into batches in their given order; concatenated the batches give back the
// input. Each register is measured once, without being written, and moved into its batch. The
// result always holds at least one batch (an empty input gives one empty batch).
std::vector<std::vector<Register>> batch(std::vector<Register> registers, std::size_t max_count);

// What send_registers needs of the links table: queue one message for one member. A member
// without a link drops the message silently.
template <class L>
concept MessageLinks = requires(L& links, const std::string& target,
                                messages::PeerMessage message) {
  links.send_to(target, std::move(message));
};

// Sends `registers` to `target` as Registers messages in batches of at most 128. `final` marks
// the answer to a RegisterDigest: its last message carries final true, even when there is
// nothing to send (one empty final message). Without `final` an empty list sends nothing.
template <MessageLinks L>
void send_registers(L& links, const std::string& target, std::vector<Register> registers,
                    bool final) {
  if (!final && registers.empty()) return;
  auto batches = batch(std::move(registers), links_batch_count);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    bool last = i + 1 == batches.size();
    links.send_to(target,
                  messages::PeerMessage(messages::Registers{std::move(batches[i]), final && last}));
  }
}

}  // namespace quillmere::protocol::registers
