#include "quillmere/protocol/wire_input.hpp"

namespace quillmere::protocol {

namespace bc = binary_codec;

void write_value(bc::Writer& w, const CapturedEvent& e) {
  bc::write_index(w, static_cast<std::uint32_t>(e.kind));
  bc::write_varint(w, e.code);
  bc::write_i32(w, e.dx);
  bc::write_i32(w, e.dy);
  bc::write_varint(w, e.flags);
}

bc::Result<void> read_value(bc::Reader& r, CapturedEvent& e) {
  auto kind = bc::read_index(r, captured_kind_count);
  if (!kind) return std::unexpected(kind.error());
  e.kind = static_cast<CapturedKind>(*kind);
  if (auto ok = bc::read_value(r, e.code); !ok) return ok;
  if (auto ok = bc::read_value(r, e.dx); !ok) return ok;
  if (auto ok = bc::read_value(r, e.dy); !ok) return ok;
  return bc::read_value(r, e.flags);
}

void write_value(bc::Writer& w, const WireInput& v) {
  bc::write_varint(w, v.age_us);
  write_value(w, v.event);
}

bc::Result<void> read_value(bc::Reader& r, WireInput& v) {
  if (auto ok = bc::read_value(r, v.age_us); !ok) return ok;
  return read_value(r, v.event);
}

}  // namespace quillmere::protocol
