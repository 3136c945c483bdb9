#pragma once
// The diagnostic text of the kit's records through base::debug::text: a record as its name and
// its members by name, a shared list as its elements (or "None" without a value), a map as its
// entries in order, a byte block as its size, an enumeration as its wire name.

#include <string>

#include "quillmere/base/debug_text.hpp"
#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

template <class T>
void debug_form(std::string& out, const SharedList<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  base::debug::append(out, *v);
}

template <class V>
void debug_form(std::string& out, const SharedMap<V>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v.entries()) {
    if (!first) out += ", ";
    first = false;
    base::debug::append(out, key);
    out += ": ";
    base::debug::append(out, value);
  }
  out += '}';
}

inline void debug_form(std::string& out, const ByteBlock& v) {
  out += v ? "<" + std::to_string(v.bytes().size()) + " bytes>" : "None";
}

template <WireEnum E>
void debug_form(std::string& out, E v) {
  out += wire_name(v);
}

}  // namespace quillmere::configurator_kit
