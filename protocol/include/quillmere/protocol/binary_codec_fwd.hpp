#pragma once
// The names of the compact binary codec, for headers that declare encoders and decoders without
// pulling in the codec itself (quillmere/protocol/binary_codec.hpp).

#include <expected>
#include <string_view>

namespace quillmere::protocol::binary_codec {

enum class BinaryError {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOption,
  Invalid,
  BufferFull
};
std::string_view text(BinaryError e);

template <class T>
using Result = std::expected<T, BinaryError>;

class Writer;
class Reader;

}  // namespace quillmere::protocol::binary_codec
