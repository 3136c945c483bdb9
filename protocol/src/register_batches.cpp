#include "quillmere/protocol/register_batches.hpp"

namespace quillmere::registers {

std::vector<std::vector<Register>> batch(std::vector<Register> registers, std::size_t max_count) {
  std::vector<std::vector<Register>> batches(1);
  std::size_t bytes = 0;
  for (auto& reg : registers) {
    const std::size_t size = encoded_size(reg);
    auto* current = &batches.back();
    if (current->empty()) {
      bytes += size;
    } else if (current->size() >= max_count) {
      current = &batches.emplace_back();
      bytes = size;
    } else {
      bytes += size;
      if (bytes > max_batch_bytes) {
        current = &batches.emplace_back();
        bytes = size;
      }
    }
    current->push_back(std::move(reg));
  }
  return batches;
}

}  // namespace quillmere::registers
