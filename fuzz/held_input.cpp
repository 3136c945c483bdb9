// Reads arbitrary text as held-input.json. Nothing may crash, and a set that was read must be
// written in a form that reads back to the same set.
#include "quillmere/node/held_input.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/base/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::node;
  auto set = held_input::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!set) return 0;
  auto again = held_input::from_json(held_input::write_json(*set));
  if (!again || *again != *set) std::abort();
  return 0;
}
