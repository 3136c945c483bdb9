// The JSON forms of registers, from the records' descriptions. A stored register is read from its
// own JSON tree under the stored-tree rules (members in key order, the last of a repeated key
// counting, unknown members skipped).

#include "quillmere/protocol/registers_json.hpp"

#include "quillmere/base/json_read.hpp"

namespace quillmere::protocol::registers {

void write_json(base::json::JsonWriter& w, const Register& v) { base::json::write_described(w, v); }

std::expected<Register, RegisterReadError> read_register(const base::json::HeldValue& value) {
  auto reg = base::json::read_held<Register>(value, base::json::HeldRules::Stored);
  if (!reg) return std::unexpected(RegisterReadError{std::move(reg.error().message)});
  return std::move(*reg);
}

}  // namespace quillmere::protocol::registers
