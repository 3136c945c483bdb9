#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"
#include "quillmere/base/socket_addr.hpp"

// The system's two JSON text forms, written in one pass straight into a growable buffer.
//
// Pretty: two-space indent, every member and element on a line of its own, ": " after a key,
// empty containers as "{}" and "[]", no final line end. Compact: no whitespace at all.
// Floats are written with their shortest round-trip digits; non-finite floats become null.
//
// A described record, enumeration or variant (base/record.hpp) is written from its description: a
// record as an object of its fields in their listed order (an empty optional as null), a variant
// without data as its name, one with data as an object whose single key is its name. Any other
// type becomes writable by a free function found by argument-dependent lookup:
//   void write_json(quillmere::json::JsonWriter&, const T&);
// declared in T's own namespace, so that the templates for lists, optionals and maps find it.
namespace quillmere::base::json {

class JsonWriter {
 public:
  enum class Form { Pretty, Compact };
  // How floats are written.
  enum class Floats : std::uint8_t {
    // A whole number keeps a fraction part ("150.0"); NaN and the infinities are written as null.
    WithFraction,
    // The shortest text that reads back as the same value, without a fraction part for a whole
    // number ("150", "-0"); NaN and the infinities are refused: the writer writes null in their
    // place and `refused()` turns true, so that the caller drops the whole text.
    Shortest,
  };

  explicit JsonWriter(Form form, std::size_t reserve = 128);
  JsonWriter(Form form, Floats floats, std::size_t reserve = 128);
  // A writer that writes into `buffer`'s storage (emptied first): a caller that writes texts of
  // like size again and again hands back what take() gave it, and no new memory is touched.
  static JsonWriter into(Form form, std::string buffer);
  // A writer of one value that another writer of the same form takes whole with raw() while
  // `depth` containers are open in it: the value's lines are indented for that depth, and it
  // starts with no separator or indent of its own.
  static JsonWriter nested(Form form, std::size_t depth, std::size_t reserve = 128);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; the member's value follows with one of the value calls.
  void key(std::string_view k);

  void string(std::string_view s);
  // The bytes in standard padded base64 as one string, encoded straight into the text.
  void base64_string(std::span<const std::uint8_t> bytes);
  void boolean(bool b);
  void null();
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Shortest round-trip digits; plain notation for decimal exponents -5 to 15, else exponent
  // notation. NaN and the infinities: see Floats.
  void f64(double v);
  // As f64 with the digits of the 32-bit value; plain notation for exponents -6 to 12.
  void f32(float v);

  // A value written by a nested() writer of this form, for the depth this writer is at: the
  // text is taken as it is, after the separator and indent a value gets here.
  void raw(std::string_view value);

  // key(k) followed by write_json(*this, v).
  template <class T>
  void member(std::string_view k, const T& v);

  Form form() const { return form_; }
  Floats floats() const { return floats_; }
  // True once a non-finite float was given to a writer with Floats::Shortest (cleared by take).
  bool refused() const { return refused_; }
  // The text written so far; the writer is left empty.
  std::string take();

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);

  std::string out_;
  Form form_;
  Floats floats_ = Floats::WithFraction;
  bool refused_ = false;
  // One entry per open container: whether it has received a member or element yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// Scalars.
void write_json(JsonWriter& w, bool v);
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void write_json(JsonWriter& w, T v) {
  w.u64(static_cast<std::uint64_t>(v));
}
template <std::signed_integral T>
void write_json(JsonWriter& w, T v) {
  w.i64(static_cast<std::int64_t>(v));
}
void write_json(JsonWriter& w, double v);
void write_json(JsonWriter& w, float v);
void write_json(JsonWriter& w, std::string_view v);
void write_json(JsonWriter& w, const std::string& v);
void write_json(JsonWriter& w, const char* v);
void write_json(JsonWriter& w, const SocketAddr& v);

// Containers: declared first so that nested standard containers find each other.
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v);
template <class T, class A>
void write_json(JsonWriter& w, const std::vector<T, A>& v);
template <class T, std::size_t N>
void write_json(JsonWriter& w, const std::array<T, N>& v);
template <class A, class B>
void write_json(JsonWriter& w, const std::pair<A, B>& v);
template <class T, class C, class A>
void write_json(JsonWriter& w, const std::map<std::string, T, C, A>& v);
template <class C, class A>
void write_json(JsonWriter& w, const std::set<std::string, C, A>& v);
template <class T, class H, class E, class A>
void write_json(JsonWriter& w, const std::unordered_set<T, H, E, A>& v);
template <record::Described T>
void write_json(JsonWriter& w, const T& v);
template <record::RecordVariant V>
void write_json(JsonWriter& w, const V& v);

template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

template <class T, class A>
void write_json(JsonWriter& w, const std::vector<T, A>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

template <class T, std::size_t N>
void write_json(JsonWriter& w, const std::array<T, N>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

template <class A, class B>
void write_json(JsonWriter& w, const std::pair<A, B>& v) {
  w.begin_array();
  write_json(w, v.first);
  write_json(w, v.second);
  w.end_array();
}

// std::map with its default comparison orders text keys byte by byte, a prefix first.
template <class T, class C, class A>
void write_json(JsonWriter& w, const std::map<std::string, T, C, A>& v) {
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(k);
    write_json(w, e);
  }
  w.end_object();
}

template <class C, class A>
void write_json(JsonWriter& w, const std::set<std::string, C, A>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

// In the set's own iteration order.
template <class T, class H, class E, class A>
void write_json(JsonWriter& w, const std::unordered_set<T, H, E, A>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

namespace detail {

template <class V, std::size_t N>
void write_alternative(JsonWriter& w, const V& v, const std::array<std::string_view, N>& names) {
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (record::is_empty_record<A>() || std::is_same_v<A, std::monostate>) {
          w.string(names[v.index()]);
        } else {
          w.begin_object();
          w.key(names[v.index()]);
          write_json(w, alt);
          w.end_object();
        }
      },
      v);
}

// {"type":name} for a variant without data, {"type":name,"data":data} for one with data.
template <class V, std::size_t N>
void write_adjacent(JsonWriter& w, const V& v, const std::array<std::string_view, N>& names) {
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        w.begin_object();
        w.key("type");
        w.string(names[v.index()]);
        if constexpr (!record::is_empty_record<A>()) {
          w.key("data");
          write_json(w, alt);
        }
        w.end_object();
      },
      v);
}

template <std::size_t I, class T, class Tuple>
void write_entry_at(JsonWriter& w, const T& v, const Tuple& entries, std::size_t index,
                    std::string_view name) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index != I) return write_entry_at<I + 1>(w, v, entries, index, name);
    const auto& entry = std::get<I>(entries);
    using E = std::remove_cvref_t<decltype(entry)>;
    if constexpr (requires { typename E::payload_type; }) {
      w.begin_object();
      w.key(name);
      write_json(w, entry.get(v));
      w.end_object();
    } else {
      w.string(name);
    }
  } else {
    w.null();
  }
}

}  // namespace detail

// The JSON form of a described type; `write_json` leads here.
template <record::Described T>
void write_described(JsonWriter& w, const T& v) {
  constexpr auto& d = record::description<T>;
  if constexpr (record::DescribedRecord<T>) {
    if constexpr (std::tuple_size_v<decltype(d.fields)> == 1) {
      if (d.naming.transparent) return write_json(w, v.*(std::get<0>(d.fields).member));
    }
    w.begin_object();
    std::apply([&](const auto&... f) { (w.member(f.name, v.*(f.member)), ...); }, d.fields);
    w.end_object();
  } else if constexpr (record::DescribedSum<T>) {
    if (d.tagging.form == record::Tagging::Form::Adjacent) {
      detail::write_adjacent(w, v, record::variant_names<T>);
    } else {
      detail::write_alternative(w, v, record::variant_names<T>);
    }
  } else if constexpr (record::DescribedEnumeration<T>) {
    const std::size_t i = record::index_of(d, v);
    detail::write_entry_at<0>(w, v, d.entries, i,
                              i < d.names.size() ? d.names[i] : std::string_view());
  } else {
    detail::write_alternative(w, v.*(d.member), d.names);
  }
}

template <record::Described T>
void write_json(JsonWriter& w, const T& v) {
  write_described(w, v);
}

template <record::RecordVariant V>
void write_json(JsonWriter& w, const V& v) {
  detail::write_alternative(w, v, record::variant_names<V>);
}

template <class T>
void JsonWriter::member(std::string_view k, const T& v) {
  key(k);
  write_json(*this, v);
}

template <class T>
std::string write_pretty_json(const T& v) {
  JsonWriter w(JsonWriter::Form::Pretty);
  write_json(w, v);
  return w.take();
}

template <class T>
std::string write_compact_json(const T& v) {
  JsonWriter w(JsonWriter::Form::Compact);
  write_json(w, v);
  return w.take();
}

}  // namespace quillmere::base::json
