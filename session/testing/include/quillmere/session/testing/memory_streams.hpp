#pragma once
// Byte streams in memory for tests of the link's frames: an input over fixed bytes that tells how
// far it was read, and an output that keeps what was written and counts its flushes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "quillmere/session/frames.hpp"

namespace quillmere::session::testing {

class MemoryInput final : public link::ByteInput {
 public:
  explicit MemoryInput(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  link::IoResult<> read_exact(std::span<std::uint8_t> out) override {
    if (out.size() > bytes_.size() - position) {
      position = bytes_.size();
      return std::unexpected(link::IoError::unexpected_end());
    }
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + position, out.size());
    position += out.size();
    return {};
  }

  std::size_t position = 0;

 private:
  std::vector<std::uint8_t> bytes_;
};

class MemoryOutput final : public link::ByteOutput {
 public:
  link::IoResult<> write_all(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  link::IoResult<> flush() override {
    ++flushes;
    return {};
  }

  std::vector<std::uint8_t> bytes;
  std::size_t flushes = 0;
};

}  // namespace quillmere::session::testing
