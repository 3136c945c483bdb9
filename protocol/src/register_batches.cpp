#include "quillmere/protocol/register_batches.hpp"

#include <algorithm>

namespace quillmere::protocol::registers {

std::vector<std::vector<Register>> batch(std::vector<Register> registers, std::size_t max_count) {
  std::vector<std::vector<Register>> batches(1);
  // Room for a full batch (or the rest of the input) up front, so registers move only once.
  std::size_t left = registers.size();
  auto start = [&](std::vector<Register>& b) {
    b.reserve(std::min(left, std::max<std::size_t>(max_count, 1)));
  };
  start(batches.back());
  std::size_t bytes = 0;
  for (auto& reg : registers) {
    const std::size_t size = encoded_size(reg);
    auto* current = &batches.back();
    if (current->empty()) {
      bytes += size;
    } else if (current->size() >= max_count) {
      current = &batches.emplace_back();
      start(*current);
      bytes = size;
    } else {
      bytes += size;
      if (bytes > max_batch_bytes) {
        current = &batches.emplace_back();
        start(*current);
        bytes = size;
      }
    }
    current->push_back(std::move(reg));
    --left;
  }
  return batches;
}

}  // namespace quillmere::protocol::registers
