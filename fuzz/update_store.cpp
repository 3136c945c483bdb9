// Arbitrary bytes as update-check.json. Besides never crashing: whatever is read is written back
// in the pretty form and reads back as the same values.
#include "quillmere/service/update_store.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update_store = quillmere::service::update_store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto saved = update_store::parse(text);
  if (saved && update_store::parse(update_store::to_text(*saved)) != saved) std::abort();
  return 0;
}
