// The Portal renderer reads its messages as lines of JSON from a pipe. The reader must refuse any
// malformed line with a failure text and no crash, read, or allocation out of bounds; a message it
// accepts must be written as a line that reads back and is written to the same line again (lines
// are compared, not messages: a message holding NaN is unequal to its own copy).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <quillmere/protocol/portal_messages.hpp>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::protocol::portal_messages;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = read_portal_line(line);
  if (!message) return 0;
  const std::string first = portal_line(*message);
  if (first.empty() || first.back() != '\n' || first.find('\n') != first.size() - 1) std::abort();
  auto again = read_portal_line(std::string_view(first).substr(0, first.size() - 1));
  if (!again) std::abort();
  if (portal_line(*again) != first) std::abort();
  return 0;
}
