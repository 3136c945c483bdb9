// A Copy stream's bytes come from any admitted peer and are read as they arrive: the piecewise
// reader must give exactly what decoding the whole frame gives, however the bytes are cut, without
// crashing or reading out of bounds. The first input byte sets the size of the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quillmere/protocol/copy_frame.hpp>
#include <quillmere/protocol/frame.hpp>
#include <quillmere/protocol/messages.hpp>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::protocol;
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  copy_frame::CopyFrameReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    reader.feed(bytes.subspan(at, std::min(step, bytes.size() - at)));
  const auto read = reader.finish();
  const auto whole = frame::decode(bytes);
  if (read.has_value() != whole.has_value()) std::abort();
  if (!read) {
    if (read.error() != whole.error()) std::abort();
    return 0;
  }
  // Compared by their bytes: a message may carry a coordinate that is not a number, and such a
  // message never equals itself.
  if (frame::encode(*read) != frame::encode(*whole)) std::abort();
  return 0;
}
