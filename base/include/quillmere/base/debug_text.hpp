#pragma once
// The diagnostic text of a value, for logs and failure texts: a described record prints as its
// name and its fields by name (`CrossingStrip { display: DesktopRect { x: 0.0, ... }, edge: Right,
// start: 1.0, end: 2.0 }`), an enumeration as its variant's name (with its data in parentheses),
// a text quoted, a list in brackets, an optional as `Some(...)` or `None`. It comes from the same
// descriptions as the binary and JSON forms (base/record.hpp).

#include <fmt/format.h>

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"

namespace quillmere::base::debug {

template <class T>
void append(std::string& out, const T& v);

namespace detail {

template <class Range>
void append_list(std::string& out, const Range& items, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append(out, item);
  }
  out += close;
}

template <class T>
void append_record(std::string& out, const T& v) {
  constexpr auto& d = record::description<T>;
  out += d.naming.name;
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += first ? " { " : ", ", first = false, out += f.name, out += ": ",
          append(out, v.*(f.member))),
         ...);
      },
      d.fields);
  if (!first) out += " }";
}

template <std::size_t I, class T, class Tuple>
void append_entry_at(std::string& out, const T& v, const Tuple& entries, std::size_t index) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index != I) return append_entry_at<I + 1>(out, v, entries, index);
    const auto& entry = std::get<I>(entries);
    out += entry.name;
    if constexpr (requires { typename std::remove_cvref_t<decltype(entry)>::payload_type; }) {
      out += '(';
      append(out, entry.get(v));
      out += ')';
    }
  } else {
    out += "unknown";
  }
}

// A record that holds a variant prints the alternative's name and its value in parentheses.
template <class V, class Names>
void append_alternative(std::string& out, const V& v, const Names& names) {
  out += names[v.index()];
  out += '(';
  std::visit([&](const auto& alt) { append(out, alt); }, v);
  out += ')';
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

}  // namespace detail

// A type with a text of its own supplies `void debug_form(std::string&, const T&)` in its
// namespace.
template <class T>
void append(std::string& out, const T& v) {
  if constexpr (requires { debug_form(out, v); }) {
    debug_form(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    out += fmt::format("{}", static_cast<unsigned>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    if constexpr (std::is_floating_point_v<T>) {
      // Shortest round-trip digits, with a fraction part for whole numbers.
      std::string text = fmt::format("{}", v);
      if (text.find_first_of(".einf") == std::string::npos) text += ".0";
      out += text;
    } else {
      out += fmt::format("{}", v);
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += fmt::format("{:?}", std::string_view(v));
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append(out, *v);
      out += ')';
    }
  } else if constexpr (detail::is_expected<T>::value) {
    // A result: Ok, Ok(value) or Err(failure).
    if (!v) {
      out += "Err(";
      append(out, v.error());
      out += ')';
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      out += "Ok";
    } else {
      out += "Ok(";
      append(out, *v);
      out += ')';
    }
  } else if constexpr (record::DescribedRecord<T>) {
    detail::append_record(out, v);
  } else if constexpr (record::DescribedEnumeration<T>) {
    constexpr auto& d = record::description<T>;
    detail::append_entry_at<0>(out, v, d.entries, record::index_of(d, v));
  } else if constexpr (record::DescribedAlternatives<T>) {
    constexpr auto& d = record::description<T>;
    detail::append_alternative(out, v.*(d.member), d.names);
  } else if constexpr (record::RecordVariant<T>) {
    // Its alternatives are records that carry their own names.
    std::visit([&](const auto& alt) { append(out, alt); }, v);
  } else if constexpr (requires { v.first, v.second; }) {
    out += '(';
    append(out, v.first);
    out += ", ";
    append(out, v.second);
    out += ')';
  } else if constexpr (requires { v.begin(), v.end(), v.begin()->first; }) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ", ";
      first = false;
      append(out, key);
      out += ": ";
      append(out, value);
    }
    out += '}';
  } else if constexpr (requires { v.begin(), v.end(); }) {
    detail::append_list(out, v, '[', ']');
  } else {
    static_assert(sizeof(T) == 0, "no diagnostic text for this type");
  }
}

// The diagnostic text of a value.
template <class T>
std::string text(const T& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace quillmere::base::debug
