#include "quillmere/base/record.hpp"

#include <fmt/format.h>

#include <string>

namespace quillmere::base::record {

std::string RecordNaming::expecting_text() const {
  if (!expecting.empty()) return std::string(expecting);
  return fmt::format("struct {}", name);
}

std::string RecordNaming::array_text() const {
  return fmt::format("struct {} with {} element{}", name, field_count, field_count == 1 ? "" : "s");
}

}  // namespace quillmere::base::record
