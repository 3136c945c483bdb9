// Reads arbitrary text as one stored register of mesh.json. Reading may fail but must never
// crash; whatever reads must be written back to JSON that reads to the same register again
// (compared byte for byte through the binary form, which also tells -0.0 from 0.0).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/registers_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  auto held = base::json::parse_held(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!held) return 0;
  auto reg = protocol::registers::read_register(*held);
  if (!reg) return 0;
  (void)reg->is_consistent();

  auto again_held = base::json::parse_held(base::json::write_pretty_json(*reg));
  if (!again_held) std::abort();
  auto again = protocol::registers::read_register(*again_held);
  if (!again || protocol::binary_codec::encode(*again) != protocol::binary_codec::encode(*reg))
    std::abort();
  return 0;
}
