#pragma once
// The check both session link frame targets make: the input is a stream of frames, read one after
// another until the first failure, as the reading side of the link does. A frame may be refused,
// but never with a crash, a read out of bounds or an allocation beyond the frame limit; an
// envelope that is read must write back as a frame that reads as the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "quillmere/session/frames.hpp"

namespace fuzz {

class FuzzInput final : public quillmere::session::link::ByteInput {
 public:
  explicit FuzzInput(std::span<const std::uint8_t> data) : data_(data) {}
  quillmere::session::link::IoResult<> read_exact(std::span<std::uint8_t> out) override {
    if (out.size() > data_.size()) {
      data_ = {};
      return std::unexpected(quillmere::session::link::IoError::unexpected_end());
    }
    if (!out.empty()) std::memcpy(out.data(), data_.data(), out.size());
    data_ = data_.subspan(out.size());
    return {};
  }

 private:
  std::span<const std::uint8_t> data_;
};

class FuzzOutput final : public quillmere::session::link::ByteOutput {
 public:
  quillmere::session::link::IoResult<> write_all(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  quillmere::session::link::IoResult<> flush() override { return {}; }
  std::vector<std::uint8_t> bytes;
};

// Read(in) reads one envelope, Write(out, envelope) writes one.
template <class Read, class Write>
void session_frames(std::span<const std::uint8_t> data, Read read, Write write) {
  FuzzInput in(data);
  for (;;) {
    auto envelope = read(in);
    if (!envelope) {
      (void)envelope.error().text();
      return;
    }
    FuzzOutput first;
    // Written back, an envelope never grows (varints take their shortest form), so it fits.
    if (!write(first, *envelope)) std::abort();
    FuzzInput again_in(first.bytes);
    auto again = read(again_in);
    if (!again) std::abort();
    FuzzOutput second;
    if (!write(second, *again) || second.bytes != first.bytes) std::abort();
  }
}

}  // namespace fuzz
