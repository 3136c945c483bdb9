#pragma once
// The JSON forms of the kit's own value kinds (shared lists and maps, byte blocks, wire
// enumerations) on top of base's reader and writer. Only the kit's sources include this; the
// records themselves are read and written from their descriptions.

#include <cctype>
#include <concepts>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere/base/base64.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/values.hpp"

namespace quillmere::configurator_kit {

namespace json = base::json;

// ---- reading

template <json::Source S, class T>
json::Status read_json(S& s, SharedList<T>& out) {
  if (s.at_null()) {
    out = {};
    return s.read_null();
  }
  std::vector<T> items;
  if (auto st = json::read_value(s, items); !st) return st;
  out = SharedList<T>(std::move(items));
  return {};
}

// Entries in document order; a repeated key keeps its first place and its last value.
template <json::Source S, class V>
json::Status read_json(S& s, SharedMap<V>& out) {
  if (s.at_null()) {
    out = {};
    return s.read_null();
  }
  typename S::Container c;
  if (auto st = s.open_object(c, "a map"); !st) return st;
  std::vector<typename SharedMap<V>::Entry> entries;
  std::unordered_map<std::string, std::size_t> seen;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (auto st = s.next_key(c, has, key); !st) return st;
    if (!has) break;
    // The entry's key twice (the entry's and the index's), the index's node and its bucket.
    if (auto st = s.hold(2 * json::string_cost(key.size()) + json::heap_cost(64) + 16); !st)
      return st;
    if (auto st = json::grow_for_one(s, entries); !st) return st;
    std::string k(key);
    if (auto st = s.enter_member(c); !st) return st;
    V v{};
    if (auto st = json::read_value(s, v); !st) return st;
    auto [at, fresh] = seen.try_emplace(k, entries.size());
    if (fresh) {
      entries.emplace_back(std::move(k), std::move(v));
    } else {
      entries[at->second].second = std::move(v);
    }
  }
  out = SharedMap<V>(std::move(entries));
  return {};
}

template <json::Source S>
json::Status read_json(S& s, ByteBlock& out) {
  if (s.at_null()) {
    out = {};
    return s.read_null();
  }
  std::string_view text;
  if (auto st = s.read_string_view(text, "base64 text"); !st) return st;
  if (auto st = s.hold(json::heap_cost(text.size() / 4 * 3 + 3)); !st) return st;
  std::vector<std::uint8_t> bytes;
  if (auto decoded = base::base64::decode_to(bytes, text); !decoded)
    return s.fail("invalid base64: " + std::string(base::base64::text(decoded.error())));
  out = ByteBlock(std::move(bytes));
  return {};
}

namespace detail {

inline std::string_view trim_json_space(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

inline bool equal_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace detail

// A wire name, or the value as a JSON integer.
template <json::Source S, WireEnum E>
json::Status read_json(S& s, E& out) {
  constexpr auto form = wire_form(base::record::Tag<E>{});
  constexpr std::string_view expected = "an enumeration name or number";
  // A held source is looked at where it stands: copying the value would copy whatever the
  // sender put there, however large.
  json::HeldValue copy;
  const json::HeldValue* at = &copy;
  if constexpr (std::same_as<S, json::HeldReader>) {
    at = &s.current();
  } else {
    if (auto st = s.read_held(copy); !st) return st;
  }
  const json::HeldValue& v = *at;
  if (const std::string* name = v.as_string()) {
    const std::string_view t = detail::trim_json_space(*name);
    for (std::size_t i = 0; i < form.names.size(); ++i) {
      if (form.any_case ? detail::equal_any_case(t, form.names[i]) : t == form.names[i]) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return s.fail(json::unknown_variant_text(*name, form.names.data(), form.names.size()));
  }
  if (const std::uint64_t* n = v.as_u64()) {
    if (*n < form.names.size()) {
      out = static_cast<E>(*n);
      return {};
    }
    return s.fail(json::invalid_value_text(json::found_unsigned(*n), expected));
  }
  return s.fail(json::invalid_type_text(json::found_held(v), expected));
}

// ---- writing

template <class T>
void write_json(json::JsonWriter& w, const SharedList<T>& v) {
  if (!v) return w.null();
  using json::write_json;
  w.begin_array();
  for (const auto& e : *v) write_json(w, e);
  w.end_array();
}

template <class V>
void write_json(json::JsonWriter& w, const SharedMap<V>& v) {
  if (!v) return w.null();
  using json::write_json;
  w.begin_object();
  for (const auto& [k, e] : v.entries()) {
    w.key(k);
    write_json(w, e);
  }
  w.end_object();
}

inline void write_json(json::JsonWriter& w, const ByteBlock& v) {
  if (!v) return w.null();
  w.base64_string(v.bytes());
}

template <WireEnum E>
void write_json(json::JsonWriter& w, E v) {
  w.string(wire_name(v));
}

}  // namespace quillmere::configurator_kit
