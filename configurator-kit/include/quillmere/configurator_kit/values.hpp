#pragma once
// The value kinds every Configurator record is built from, and the value equality and hash that
// all of them share.
//
// The records are immutable values: a changed record is a copy with some members replaced. A
// text, list, map, record or byte block may be without a value, which is distinct from an empty
// one. Lists, maps and byte blocks are shared between copies and compare by identity: two lists
// built separately are unequal even with equal elements, while a copy that kept its list stays
// equal in that member (so a page sees cheaply whether a list it shows was replaced). Floats
// compare numerically with every NaN equal to every NaN. Colours are the one list kind that
// compares by content: they are small and always compared as colours.
//
// Each record is described once (base/record.hpp); its reader, writers, equality, hash and
// diagnostic text all come from that one list.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmere/base/record.hpp"

namespace quillmere::configurator_kit {

// A text that may be without a value.
using Text = std::optional<std::string>;

// One colour: one byte per component (red, green, blue as the service sends them).
using Colour = std::vector<std::uint8_t>;

// A list shared by every copy of the record that holds it; no value when default-built.
template <class T>
class SharedList {
 public:
  using value_type = T;

  SharedList() = default;
  SharedList(std::vector<T> items)
      : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  bool has_value() const { return items_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::vector<T>& operator*() const { return *items_; }
  const std::vector<T>* operator->() const { return items_.get(); }
  // The elements; none for a list without a value.
  std::span<const T> items() const {
    return items_ ? std::span<const T>(*items_) : std::span<const T>();
  }
  std::size_t size() const { return items_ ? items_->size() : 0; }

  // Identity: the very same list, or both without a value.
  friend bool operator==(const SharedList& a, const SharedList& b) { return a.items_ == b.items_; }
  std::size_t identity_hash() const { return std::hash<const void*>{}(items_.get()); }

 private:
  std::shared_ptr<const std::vector<T>> items_;
};

// A map from text keys that keeps its entries in the order they were read or added; shared and
// compared as SharedList. Keys compare exactly, letter case included.
template <class V>
class SharedMap {
 public:
  using mapped_type = V;
  using Entry = std::pair<std::string, V>;

  SharedMap() = default;
  // Entries with a repeated key are the caller's to avoid; `find` gives the first.
  SharedMap(std::vector<Entry> entries)
      : entries_(std::make_shared<const std::vector<Entry>>(std::move(entries))) {}
  SharedMap(std::initializer_list<Entry> entries) : SharedMap(std::vector<Entry>(entries)) {}

  bool has_value() const { return entries_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  std::span<const Entry> entries() const {
    return entries_ ? std::span<const Entry>(*entries_) : std::span<const Entry>();
  }
  std::size_t size() const { return entries_ ? entries_->size() : 0; }
  const V* find(std::string_view key) const {
    for (const auto& [k, v] : entries()) {
      if (k == key) return &v;
    }
    return nullptr;
  }

  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    return a.entries_ == b.entries_;
  }
  std::size_t identity_hash() const { return std::hash<const void*>{}(entries_.get()); }

 private:
  std::shared_ptr<const std::vector<Entry>> entries_;
};

// A block of bytes (a compiled program), shared as SharedList; base64 text in JSON.
class ByteBlock {
 public:
  ByteBlock() = default;
  ByteBlock(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

  bool has_value() const { return bytes_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  std::span<const std::uint8_t> bytes() const {
    return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
  }

  friend bool operator==(const ByteBlock& a, const ByteBlock& b) { return a.bytes_ == b.bytes_; }
  std::size_t identity_hash() const { return std::hash<const void*>{}(bytes_.get()); }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// A failure of the frame and status readers, by kind: JSON that does not decode or has the wrong
// shape (Decode), a required key missing (MissingKey), a value of the wrong JSON kind (WrongKind),
// a number that is not the integer asked for (Format).
struct DecodeError {
  enum class Kind : std::uint8_t { Decode, MissingKey, WrongKind, Format };
  Kind kind = Kind::Decode;
  std::string message;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// ---- enumerations

// The wire names of an enumeration whose values are 0, 1, 2, ...: written as the name, read from
// the name (white space around it ignored; letter case too when `any_case`) or from the value as
// a JSON integer. An enumeration states its form once with
//   constexpr auto wire_form(base::record::Tag<E>) { return WireForm<E, N>{{"a", "b"}}; }
template <class E, std::size_t N>
struct WireForm {
  std::array<std::string_view, N> names;
  bool any_case = false;
};

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  wire_form(base::record::Tag<E>{});
};

template <WireEnum E>
constexpr std::string_view wire_name(E v) {
  constexpr auto form = wire_form(base::record::Tag<E>{});
  const auto i = static_cast<std::size_t>(v);
  return i < form.names.size() ? form.names[i] : std::string_view("unknown");
}

// ---- equality and hash, from the descriptions

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

inline std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <class T>
bool same(const T& a, const T& b);

template <class T>
std::size_t hash_of(const T& v);

template <class T>
bool same_record(const T& a, const T& b) {
  constexpr auto& d = base::record::description<T>;
  return std::apply([&](const auto&... f) { return (same(a.*(f.member), b.*(f.member)) && ...); },
                    d.fields);
}

template <class T>
std::size_t hash_record(const T& v) {
  constexpr auto& d = base::record::description<T>;
  std::size_t seed = 0;
  std::apply([&](const auto&... f) { ((seed = mix(seed, hash_of(v.*(f.member)))), ...); },
             d.fields);
  return seed;
}

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a == b || (std::isnan(a) && std::isnan(b));
  } else if constexpr (is_optional<T>::value) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  } else if constexpr (base::record::DescribedRecord<T>) {
    return same_record(a, b);
  } else {
    return a == b;
  }
}

template <class T>
std::size_t hash_of(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) return 0x7ff8;
    return std::hash<T>{}(v == 0 ? T(0) : v);  // +0 and -0 alike
  } else if constexpr (is_optional<T>::value) {
    return v ? mix(1, hash_of(*v)) : 0;
  } else if constexpr (base::record::DescribedRecord<T>) {
    return hash_record(v);
  } else if constexpr (requires { v.identity_hash(); }) {
    return v.identity_hash();
  } else if constexpr (std::is_enum_v<T>) {
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (requires { v.begin(), v.end(), v.size(); }) {
    std::size_t seed = v.size();
    for (const auto& e : v) seed = mix(seed, hash_of(e));
    return seed;
  } else {
    return std::hash<T>{}(v);
  }
}

}  // namespace detail

// Value equality of every described record of the kit: members in their listed order, floats
// numerically with NaN equal to NaN, optionals both absent or both equal, nested records by this
// rule, lists, maps and byte blocks by identity.
template <base::record::DescribedRecord T>
bool operator==(const T& a, const T& b) {
  return &a == &b || detail::same_record(a, b);
}

// A hash that agrees with that equality (+0 and -0 alike, every NaN alike, lists by identity).
// For in-memory lookups only; not stable from one run to the next.
template <class T>
std::size_t hash_value(const T& v) {
  return detail::hash_of(v);
}

struct ValueHash {
  template <class T>
  std::size_t operator()(const T& v) const {
    return hash_value(v);
  }
};

// ---- descriptions

// Every record of the kit is read from a JSON object only, and no key is required: a missing key
// leaves the member's default (the value its default member initialiser gives).
template <class T, class... M>
constexpr auto object(std::string_view name, base::record::Field<T, M>... f) {
  return base::record::fields<T>(name, f...).object_only();
}
template <class T, class M>
constexpr base::record::Field<T, M> member(std::string_view key, M T::*m) {
  return base::record::defaulted(key, m);
}

}  // namespace quillmere::configurator_kit
