#pragma once
// The JSON forms of registers, as mesh.json stores them: each record an object of its fields in
// their listed order, a key of a kind without id as the kind's name, a keyed kind and every value
// as a one-member object named after the kind. The forms come from the records' descriptions in
// quillmere/protocol/registers.hpp.

#include <expected>
#include <string>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::protocol::registers {

void write_json(base::json::JsonWriter& w, const Register& v);

// ---- JSON form as read, from one already parsed JSON value (a stored register).
//
// Records are read from an object (unknown members skipped, required members checked, optional
// ones absent when missing or null; of a member given twice the last counts) or from an array of
// all their fields in declaration order. Enumerations are read from a name or from an object
// with a single member. Only the form is checked; whether the value fits its key is for
// Register::is_consistent. The error's text names what was expected ("struct Member with 8
// elements", "an array of length 32", "string or map", ...).
struct RegisterReadError {
  std::string message;
  const std::string& text() const { return message; }
};

[[nodiscard]] std::expected<Register, RegisterReadError> read_register(
    const base::json::HeldValue& value);

}  // namespace quillmere::protocol::registers
