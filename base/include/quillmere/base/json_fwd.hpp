#pragma once
// The names of the JSON reader's and writer's types, for headers that declare readers and writers
// without pulling in the reader (quillmere/base/json_read.hpp) or the writer
// (quillmere/base/json_write.hpp) themselves: the reader's templates cost every source that sees
// them several seconds, so a header includes this one and its .cpp the reader.

#include <cstddef>
#include <expected>
#include <string>

namespace quillmere::base::json {

struct HeldValue;
class JsonWriter;
class Allowance;

// A failure of the reader.
struct ReadError {
  std::string message;
  // 1-based line and the byte count from the line's start; line 0 means the failure has no place
  // in a text (a held value read on its own) and `text()` is then the message alone.
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

}  // namespace quillmere::base::json
