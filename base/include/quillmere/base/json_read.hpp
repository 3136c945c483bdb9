#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/base/record.hpp"
#include "quillmere/base/socket_addr.hpp"

// The one strict JSON reader of the system.
//
// A value reaches its C++ type on one of two paths:
//  - streaming: `TextReader` walks the text once, left to right, and fills the value directly;
//  - held: the text is first parsed into a `HeldValue` tree and the value is read from it later
//    through `HeldReader`.
// Both paths run the same generic readers: a type describes itself once and is then readable from
// either. The two paths differ only where a client can see it (see `HeldRules`).
//
// Records, enumerations and variants are read by their descriptions (`describe`, see
// base/record.hpp and docs/records.md): the same list of fields gives the binary form and the
// JSON writers.
//
// Any other type can supply `template <json::Source S> json::Status read_json(S&, T&)` and build
// it from the source operations below (they are the same on both paths).
//
// Readers fill a value-initialised object: a defaulted field keeps what `T{}` holds.
namespace quillmere::base::json {

// ---------------------------------------------------------------------------------------------
// Failures

// ReadError, ReadResult and Status: quillmere/base/json_fwd.hpp.

// The fixed failure texts, for readers that build their own forms on top of the sources.
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string missing_field_text(std::string_view field);
std::string duplicate_field_text(std::string_view field);
// "unknown variant `{name}`, expected {list}" with the list rules for one, two and more names.
std::string unknown_variant_text(std::string_view name, const std::string_view* names,
                                 std::size_t count);
// "unknown field `{name}`, expected {list}", the list as for variants.
std::string unknown_field_text(std::string_view name, const std::string_view* names,
                               std::size_t count);
// "integer `5`", "integer `-1`", "floating point `1.0`", "string \"x\"".
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_string(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Allowance

// A bound on what reading one input may hold at once, shared by every reader of that input: each
// allocation they make for it (the nodes of a held tree, the buffers of a list, the bytes of a
// text) is taken from it before it is made, and only a buffer a list leaves behind as it grows is
// given back; so a small text of many tiny values cannot make the readers hold many times its
// size. A reader without one is unbounded.
class Allowance {
 public:
  explicit Allowance(std::size_t bytes) : left_(bytes) {}
  // Takes `bytes`; false, leaving nothing, when fewer are left.
  bool take(std::size_t bytes) {
    if (bytes > left_ || exhausted_) {
      exhausted_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  // A buffer taken before was freed.
  void give_back(std::size_t bytes) {
    if (!exhausted_) left_ += bytes;
  }
  std::size_t left() const { return exhausted_ ? 0 : left_; }

 private:
  std::size_t left_;
  bool exhausted_ = false;
};

// The failure of a read that would pass its allowance.
inline constexpr std::string_view over_allowance_text = "the value is too large to hold";

// What the heap takes for a buffer of `bytes`, its bookkeeping included.
constexpr std::size_t heap_cost(std::size_t bytes) { return bytes + 16; }
// What a text of n bytes takes beyond its string object (short texts live inside it).
constexpr std::size_t string_cost(std::size_t n) { return n < 16 ? 0 : heap_cost(n + 1); }

// ---------------------------------------------------------------------------------------------
// Held values

struct HeldMember;

enum class HeldKind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// A generic JSON tree. Numbers keep the class the reader gave them: an integer without minus sign
// that fits 64 bits is U64, one with a minus sign that fits is I64 (never 0), everything else F64.
// An object keeps its members in arrival order, a repeated key twice.
struct HeldValue {
  using Array = std::vector<HeldValue>;
  using Object = std::vector<HeldMember>;

  // The first alternative (null) when default-constructed.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      value;

  // Defined below, once HeldMember is complete.
  HeldValue();
  HeldValue(std::nullptr_t);
  HeldValue(bool b);
  HeldValue(std::uint64_t v);
  HeldValue(std::int64_t v);
  HeldValue(double v);
  HeldValue(std::string s);
  HeldValue(const char* s);
  HeldValue(Array a);
  HeldValue(Object o);

  HeldKind kind() const { return static_cast<HeldKind>(value.index()); }
  bool is_null() const { return kind() == HeldKind::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&value); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&value); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&value); }
  const double* as_f64() const { return std::get_if<double>(&value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const Array* as_array() const { return std::get_if<Array>(&value); }
  const Object* as_object() const { return std::get_if<Object>(&value); }

  // The first member with this key, or null.
  const HeldValue* find(std::string_view key) const;

  friend bool operator==(const HeldValue& a, const HeldValue& b);
};

struct HeldMember {
  std::string key;
  HeldValue value;
  friend bool operator==(const HeldMember&, const HeldMember&) = default;
};

inline HeldValue::HeldValue() = default;
inline HeldValue::HeldValue(std::nullptr_t) {}
inline HeldValue::HeldValue(bool b) : value(b) {}
inline HeldValue::HeldValue(std::uint64_t v) : value(v) {}
inline HeldValue::HeldValue(std::int64_t v) : value(v) {}
inline HeldValue::HeldValue(double v) : value(v) {}
inline HeldValue::HeldValue(std::string s) : value(std::move(s)) {}
inline HeldValue::HeldValue(const char* s) : value(std::string(s)) {}
inline HeldValue::HeldValue(Array a) : value(std::move(a)) {}
inline HeldValue::HeldValue(Object o) : value(std::move(o)) {}

// How a held value is turned into its type.
enum class HeldRules : std::uint8_t {
  // A value held because its type was not known yet when it was read (the "data" of a tagged
  // value that came before its "type"): object members in arrival order, a repeated known key
  // refused; an enumeration in single-key object form may hold {} in place of null; an array
  // longer than its type takes fails with "{n} elements in sequence".
  Deferred,
  // A stored JSON tree (an element of a stored list read on its own): object members in
  // ascending byte order of their keys, a repeated key keeping only its last value; a unit
  // enumeration value accepts only null; a too long array fails with "fewer elements in array".
  Stored,
  // A tree read from a document of another format (a YAML declaration): object members in
  // document order, a repeated known key refused; otherwise as Stored.
  Document,
};

// The found part of a type failure for a held value: "null", "boolean `true`", "sequence", ...
std::string found_held(const HeldValue& v);

// ---------------------------------------------------------------------------------------------
// Record descriptions (base/record.hpp) are what this reader reads records and enumerations by.

using record::FieldKind;
using record::RecordNaming;

// ---------------------------------------------------------------------------------------------
// The streaming source

// How deep a text may nest ("recursion limit exceeded" past it).
enum class Nesting : std::uint8_t {
  // Messages (pipe requests, notices, lines): at most 127 arrays and objects open at once while
  // reading; a skipped value may nest deeper.
  Message,
  // Stored files: at most 128 levels anywhere in the text, skipped values included.
  Stored,
  // The frames the service sends the Configurator: at most 64 levels anywhere in the text,
  // skipped values included.
  Frame,
};

class TextReader {
 public:
  explicit TextReader(std::string_view text, Nesting nesting = Nesting::Message,
                      Allowance* allowance = nullptr)
      : text_(text),
        nesting_(nesting),
        depth_(nesting == Nesting::Stored  ? 129
               : nesting == Nesting::Frame ? 65
                                           : 128),
        allowance_(allowance) {}

  // Reads one value into `out`; the text may go on (see `finish`).
  template <class T>
  Status read(T& out);
  // Only white space may follow.
  Status finish();

  // ----- places and failures
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }
  // A failure just after what has been read (the last byte consumed).
  ReadError error(std::string message) const;
  // A failure at the next byte after white space (or at the end).
  ReadError peek_error(std::string message);
  // Gives a failure without place (from a held value) the place just after what has been read.
  ReadError place(ReadError e) const;

  // ----- tokens
  // Skips white space and gives the next byte, or -1 at the end of the text.
  int peek() {
    skip_ws();
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  // Consumes the byte that `peek` gave.
  void bump() { ++pos_; }
  // Takes `bytes` from the allowance, if there is one, or gives them back.
  Status hold(std::size_t bytes) {
    if (allowance_ && !allowance_->take(bytes)) return fail(std::string(over_allowance_text));
    return {};
  }
  void give_back(std::size_t bytes) {
    if (allowance_) allowance_->give_back(bytes);
  }
  // Lowers the remaining depth for an array or object about to be opened.
  Status enter();
  void leave() { ++depth_; }
  // A string token at the next byte; the view lasts until the next read.
  Status read_str(std::string_view& out);
  // Parses one whole value into a held tree (every level counts against the depth).
  Status read_held(HeldValue& out);
  // Skips one well-formed value without building anything; its depth counts only for a stored
  // text (Nesting::Stored).
  Status skip_value();
  // The type failure for the value at the next byte, with `expected`; a scalar is read to name
  // it, so a syntax fault in it is what fails.
  ReadError invalid_type_next(std::string_view expected);
  std::unexpected<ReadError> invalid_type(std::string_view expected) {
    return std::unexpected(invalid_type_next(expected));
  }
  // The key colon of an object member.
  Status colon();

  // ----- source operations (shared with HeldReader)
  struct Container {
    bool first = true;
  };
  struct Variant {
    bool object = false;
  };

  bool at_null() { return peek() == 'n'; }
  Status read_null();
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  Status read_f64(double& out);
  Status read_bool(bool& out);
  Status read_string(std::string& out, std::string_view expected = "a string");
  // The view lasts until the next read.
  Status read_string_view(std::string_view& out, std::string_view expected);

  Status open_record(Container& c, bool& is_array, const RecordNaming& naming);
  Status open_array(Container& c, std::string_view expected);
  Status open_object(Container& c, std::string_view expected);
  // The next key of an open object, or has = false at its end (the object is then closed).
  Status next_key(Container& c, bool& has, std::string_view& key);
  // After next_key: skip the member's value, or stand at it.
  Status skip_member(Container&) {
    if (auto s = colon(); !s) return s;
    return skip_value();
  }
  Status enter_member(Container&) { return colon(); }
  // The next element of an open array, or has = false at its end (the array is then closed).
  Status next_element(Container& c, bool& has);
  // The array must end after `taken` elements.
  Status end_exact(Container& c, std::size_t taken);

  Status open_variant(Variant& v, std::string_view& name);
  Status variant_unit(Variant& v);
  Status variant_payload(Variant& v);
  Status close_variant(Variant& v);

  // A failure found by a record rule, placed just after what has been read.
  std::unexpected<ReadError> fail(std::string message) const {
    return std::unexpected(error(std::move(message)));
  }

 private:
  struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') break;
      ++pos_;
    }
  }
  ReadError error_at(std::string message, std::size_t end) const;
  std::unexpected<ReadError> fail_next(std::string message) {
    return std::unexpected(peek_error(std::move(message)));
  }
  Status read_number(Number& out);
  Status skip_number();
  Status read_ident(std::string_view rest);
  Status skip_str();
  // The steps of read_str past a backslash.
  Status read_escape();
  Status read_unicode_escape();
  Status read_hex4(std::uint32_t& cp);
  // The steps of skip_value: a due value skipped or its bracket opened, then the brackets its
  // end closes.
  class SkipStack;
  Status skip_due(SkipStack& open, bool& opened);
  Status skip_open(SkipStack& open, bool object, bool& opened);
  Status skip_key(int b);
  Status skip_closing(SkipStack& open, bool& more);
  Status read_held_at(HeldValue& out);
  Status unexpected_for_value(std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;
  Nesting nesting_;
  // One more than the arrays and objects that may still be opened.
  std::uint8_t depth_;
  Allowance* allowance_;
};

// ---------------------------------------------------------------------------------------------
// The held source

class HeldReader {
 public:
  explicit HeldReader(const HeldValue& value, HeldRules rules, Allowance* allowance = nullptr)
      : cur_(&value), rules_(rules), allowance_(allowance) {}

  template <class T>
  Status read(T& out);

  HeldRules rules() const { return rules_; }
  // The value the reader stands at.
  const HeldValue& current() const { return *cur_; }

  struct Container {
    const HeldValue* node = nullptr;
    std::size_t next = 0;
    // Stored rules: the member indexes in ascending key order, last of a repeated key only.
    std::vector<std::uint32_t> order;
  };
  struct Variant {
    const HeldValue* payload = nullptr;  // null for the string form
  };

  Status hold(std::size_t bytes) {
    if (allowance_ && !allowance_->take(bytes)) return fail(std::string(over_allowance_text));
    return {};
  }
  void give_back(std::size_t bytes) {
    if (allowance_) allowance_->give_back(bytes);
  }

  bool at_null() const { return cur_->is_null(); }
  Status read_null();
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  Status read_f64(double& out);
  Status read_bool(bool& out);
  Status read_string(std::string& out, std::string_view expected = "a string");
  Status read_string_view(std::string_view& out, std::string_view expected);
  // A copy of the value the reader stands at; it is not charged to the allowance, so a reader
  // of outside input looks at `current()` instead of copying more than a scalar.
  Status read_held(HeldValue& out) {
    out = *cur_;
    return {};
  }

  Status open_record(Container& c, bool& is_array, const RecordNaming& naming);
  Status open_array(Container& c, std::string_view expected);
  Status open_object(Container& c, std::string_view expected);
  Status next_key(Container& c, bool& has, std::string_view& key);
  Status skip_member(Container&) { return {}; }
  Status enter_member(Container&) { return {}; }
  Status next_element(Container& c, bool& has);
  Status end_exact(Container& c, std::size_t taken);

  Status open_variant(Variant& v, std::string_view& name);
  Status variant_unit(Variant& v);
  Status variant_payload(Variant& v);
  Status close_variant(Variant&) { return {}; }

  std::unexpected<ReadError> fail(std::string message) const {
    return std::unexpected(ReadError{std::move(message), 0, 0});
  }
  std::unexpected<ReadError> invalid_type(std::string_view expected) const;

 private:
  const HeldValue* cur_;
  HeldRules rules_;
  Allowance* allowance_;
};

template <class S>
concept Source = std::same_as<S, TextReader> || std::same_as<S, HeldReader>;

// ---------------------------------------------------------------------------------------------
// Adjacently tagged sum types (record::Tagging::Form::Adjacent)

// The names of a sum type's variants, in index order, and its own name.
struct SumNaming {
  std::string_view name;
  const std::string_view* names = nullptr;
  std::size_t count = 0;
};

// Where an adjacently tagged value is read to: the variant of an index, from either source.
class SumTarget {
 public:
  virtual bool is_unit(std::size_t index) const = 0;
  virtual void set_unit(std::size_t index) = 0;
  virtual Status read(TextReader& s, std::size_t index) = 0;
  virtual Status read(HeldReader& s, std::size_t index) = 0;

 protected:
  ~SumTarget() = default;
};

// Reads {"type":name,"data":data} with the members in either order (the data held until "type"
// names the variant when it comes first), "type" also as {name:null}, or [name, data]. Unknown
// members are skipped. A held failure of data that came first is placed just after the "type"
// value, or just after the object's closing brace when only that follows.
Status read_adjacent(TextReader& s, const SumNaming& naming, SumTarget& target);
// The same from a held value; there "type" may hold {name:{}} and the array form's first element
// may be the variant's index.
Status read_adjacent(HeldReader& s, const SumNaming& naming, SumTarget& target);

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a whole text into a T; only white space may follow the value.
template <class T>
[[nodiscard]] ReadResult<T> read_text(std::string_view text, Nesting nesting = Nesting::Message);

// Parses a whole text into a held tree; only white space may follow.
[[nodiscard]] ReadResult<HeldValue> parse_held(std::string_view text,
                                               Nesting nesting = Nesting::Message,
                                               Allowance* allowance = nullptr);

// Makes room in `v` for one more element, taking what a larger buffer costs from the source's
// allowance first and giving back the one it replaces.
template <class S, class V>
Status grow_for_one(S& s, V& v) {
  if (v.size() < v.capacity()) return {};
  constexpr std::size_t size = sizeof(typename V::value_type);
  const std::size_t old = v.capacity();
  const std::size_t next = old < 4 ? 4 : old * 2;
  if (auto st = s.hold(heap_cost(next * size)); !st) return st;
  v.reserve(next);
  if (old > 0) s.give_back(heap_cost(old * size));
  return {};
}

// Gives `v` a buffer of exactly its size, for a list that is kept as it is.
template <class S, class V>
Status fit_to_size(S& s, V& v) {
  if (v.size() == v.capacity()) return {};
  constexpr std::size_t size = sizeof(typename V::value_type);
  const std::size_t old = v.capacity();
  if (!v.empty()) {
    if (auto st = s.hold(heap_cost(v.size() * size)); !st) return st;
  }
  v.shrink_to_fit();
  s.give_back(heap_cost(old * size));
  return {};
}

// Reads a T from a held value. Failures carry no place (line 0): the caller decides where they
// are reported (TextReader::place, or the message alone for a stored tree).
template <class T>
[[nodiscard]] ReadResult<T> read_held(const HeldValue& value, HeldRules rules);

// ---------------------------------------------------------------------------------------------
// Readers of the common types

template <class S, class T>
Status read_value(S& s, T& out);

template <Source S>
Status read_json(S& s, bool& out) {
  return s.read_bool(out);
}

template <Source S, std::unsigned_integral U>
requires(!std::same_as<U, bool>) Status read_json(S& s, U& out) {
  constexpr std::string_view name = sizeof(U) == 1   ? "u8"
                                    : sizeof(U) == 2 ? "u16"
                                    : sizeof(U) == 4 ? "u32"
                                                     : "u64";
  std::uint64_t v = 0;
  if (auto st = s.read_unsigned(v, std::numeric_limits<U>::max(), name); !st) return st;
  out = static_cast<U>(v);
  return {};
}

template <Source S, std::signed_integral I>
Status read_json(S& s, I& out) {
  constexpr std::string_view name = sizeof(I) == 1   ? "i8"
                                    : sizeof(I) == 2 ? "i16"
                                    : sizeof(I) == 4 ? "i32"
                                                     : "i64";
  std::int64_t v = 0;
  if (auto st =
          s.read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name);
      !st)
    return st;
  out = static_cast<I>(v);
  return {};
}

template <Source S>
Status read_json(S& s, double& out) {
  return s.read_f64(out);
}

// A single-precision float takes any number a double holds and keeps it at single precision: the
// nearest float, or an infinity of its sign beyond the largest one.
template <Source S>
Status read_json(S& s, float& out) {
  double v = 0;
  if (auto st = s.read_f64(v); !st) return st;
  // Numbers from here on round to infinity: the largest float plus half its last unit. The
  // conversion itself is left only numbers in range.
  constexpr double beyond = 0x1p128 - 0x1p103;
  if (v >= beyond || v <= -beyond)
    out = v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  else
    out = static_cast<float>(v);
  return {};
}

template <Source S>
Status read_json(S& s, std::string& out) {
  return s.read_string(out);
}

template <Source S>
Status read_json(S& s, HeldValue& out) {
  return s.read_held(out);
}

template <Source S>
Status read_json(S& s, SocketAddr& out) {
  std::string_view text;
  if (auto st = s.read_string_view(text, "socket address"); !st) return st;
  auto parsed = SocketAddr::parse(text);
  if (!parsed) return s.fail("invalid socket address syntax");
  out = *parsed;
  return {};
}

template <Source S, class T>
Status read_json(S& s, std::optional<T>& out) {
  if (s.at_null()) {
    out.reset();
    return s.read_null();
  }
  T v{};
  if (auto st = read_value(s, v); !st) return st;
  out = std::move(v);
  return {};
}

template <Source S, class T>
Status read_json(S& s, std::vector<T>& out) {
  typename S::Container c;
  if (auto st = s.open_array(c, "a sequence"); !st) return st;
  out.clear();
  for (;;) {
    bool has = false;
    if (auto st = s.next_element(c, has); !st) return st;
    if (!has) return {};
    if (auto st = grow_for_one(s, out); !st) return st;
    T& v = out.emplace_back();
    if (auto st = read_value(s, v); !st) return st;
  }
}

template <Source S, class T>
Status read_json(S& s, std::set<T>& out) {
  typename S::Container c;
  if (auto st = s.open_array(c, "a sequence"); !st) return st;
  out.clear();
  for (;;) {
    bool has = false;
    if (auto st = s.next_element(c, has); !st) return st;
    if (!has) return {};
    if (auto st = s.hold(heap_cost(sizeof(T) + 32)); !st) return st;
    T v{};
    if (auto st = read_value(s, v); !st) return st;
    out.insert(std::move(v));
  }
}

std::string array_length_text(std::size_t n);

template <Source S, class T, std::size_t N>
Status read_json(S& s, std::array<T, N>& out) {
  typename S::Container c;
  if (auto st = s.open_array(c, array_length_text(N)); !st) return st;
  for (std::size_t i = 0; i < N; ++i) {
    bool has = false;
    if (auto st = s.next_element(c, has); !st) return st;
    if (!has) return s.fail(invalid_length_text(i, array_length_text(N)));
    if (auto st = read_value(s, out[i]); !st) return st;
  }
  return s.end_exact(c, N);
}

// A pair is an array of exactly two values.
template <Source S, class A, class B>
Status read_json(S& s, std::pair<A, B>& out) {
  constexpr std::string_view expected = "a tuple of size 2";
  typename S::Container c;
  if (auto st = s.open_array(c, expected); !st) return st;
  bool has = false;
  if (auto st = s.next_element(c, has); !st) return st;
  if (!has) return s.fail(invalid_length_text(0, expected));
  if (auto st = read_value(s, out.first); !st) return st;
  if (auto st = s.next_element(c, has); !st) return st;
  if (!has) return s.fail(invalid_length_text(1, expected));
  if (auto st = read_value(s, out.second); !st) return st;
  return s.end_exact(c, 2);
}

// A repeated key keeps the value that came last.
template <Source S, class T>
Status read_json(S& s, std::map<std::string, T>& out) {
  typename S::Container c;
  if (auto st = s.open_object(c, "a map"); !st) return st;
  out.clear();
  for (;;) {
    bool has = false;
    std::string_view key;
    if (auto st = s.next_key(c, has, key); !st) return st;
    if (!has) return {};
    if (auto st = s.hold(heap_cost(sizeof(std::pair<const std::string, T>) + 32) +
                         string_cost(key.size()));
        !st)
      return st;
    std::string k(key);
    if (auto st = s.enter_member(c); !st) return st;
    T v{};
    if (auto st = read_value(s, v); !st) return st;
    out.insert_or_assign(std::move(k), std::move(v));
  }
}

// ---------------------------------------------------------------------------------------------
// Records and enumerations

namespace detail {

template <std::size_t I, class S, class T, class Tuple>
Status read_field_at(S& s, T& out, const Tuple& fields, std::size_t index) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index == I) return read_value(s, out.*(std::get<I>(fields).member));
    return read_field_at<I + 1>(s, out, fields, index);
  } else {
    return {};
  }
}

template <std::size_t I, class T, class Tuple>
void reset_optional_at(T& out, const Tuple& fields, std::size_t index) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index == I) {
      using M = std::remove_reference_t<decltype(out.*(std::get<I>(fields).member))>;
      if constexpr (requires(M m) { m.reset(); }) (out.*(std::get<I>(fields).member)).reset();
      return;
    }
    reset_optional_at<I + 1>(out, fields, index);
  }
}

template <class Tuple, std::size_t... I>
constexpr std::array<FieldKind, sizeof...(I)> field_kinds(const Tuple& t,
                                                          std::index_sequence<I...>) {
  return {std::get<I>(t).kind...};
}

template <class S, class T, class... F>
Status read_record(S& s, T& out, const record::Record<T, F...>& rec) {
  constexpr std::size_t n = sizeof...(F);
  if constexpr (n == 1) {
    if (rec.naming.transparent) return read_value(s, out.*(std::get<0>(rec.fields).member));
  }
  const auto kinds = field_kinds(rec.fields, std::index_sequence_for<F...>{});
  typename S::Container c;
  bool is_array = false;
  if (auto st = s.open_record(c, is_array, rec.naming); !st) return st;
  if (is_array) {
    for (std::size_t i = 0; i < n; ++i) {
      bool has = false;
      if (auto st = s.next_element(c, has); !st) return st;
      if (!has) {
        for (std::size_t j = i; j < n; ++j) {
          if (kinds[j] != FieldKind::Defaulted)
            return s.fail(invalid_length_text(i, rec.naming.array_text()));
        }
        return {};
      }
      if (auto st = read_field_at<0>(s, out, rec.fields, i); !st) return st;
    }
    return s.end_exact(c, n);
  }
  std::uint64_t seen = 0;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (auto st = s.next_key(c, has, key); !st) return st;
    if (!has) break;
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (rec.names[i] == key) {
        index = i;
        break;
      }
    }
    if (index == n) {
      if (rec.naming.deny_unknown)
        return s.fail(unknown_field_text(key, rec.names.data(), rec.names.size()));
      if (auto st = s.skip_member(c); !st) return st;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return s.fail(duplicate_field_text(rec.names[index]));
    seen |= bit;
    if (auto st = s.enter_member(c); !st) return st;
    if (auto st = read_field_at<0>(s, out, rec.fields, index); !st) return st;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    if (kinds[i] == FieldKind::Required) return s.fail(missing_field_text(rec.names[i]));
    if (kinds[i] == FieldKind::Optional) reset_optional_at<0>(out, rec.fields, i);
  }
  return {};
}

template <std::size_t I, class S, class T, class Tuple>
Status read_variant_at(S& s, typename S::Variant& v, T& out, const Tuple& entries,
                       std::size_t index) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index != I) return read_variant_at<I + 1>(s, v, out, entries, index);
    const auto& entry = std::get<I>(entries);
    using E = std::remove_cvref_t<decltype(entry)>;
    if constexpr (requires { typename E::payload_type; }) {
      if (auto st = s.variant_payload(v); !st) return st;
      typename E::payload_type p{};
      if (auto st = read_value(s, p); !st) return st;
      entry.set(out, std::move(p));
    } else {
      if (auto st = s.variant_unit(v); !st) return st;
      record::apply_unit(out, entry.set);
    }
    return {};
  } else {
    return {};
  }
}

template <class S, class T, class W, class... E>
Status read_enumeration(S& s, T& out, const record::Enumeration<T, W, E...>& en) {
  typename S::Variant v;
  std::string_view name;
  if (auto st = s.open_variant(v, name); !st) return st;
  std::size_t index = sizeof...(E);
  for (std::size_t i = 0; i < sizeof...(E); ++i) {
    if (en.names[i] == name) {
      index = i;
      break;
    }
  }
  if (index == sizeof...(E))
    return s.fail(unknown_variant_text(name, en.names.data(), en.names.size()));
  if (auto st = read_variant_at<0>(s, v, out, en.entries, index); !st) return st;
  return s.close_variant(v);
}

// Alternative I of a std::variant: a described record without fields is a variant without data.
template <std::size_t I, class S, class V>
Status read_alternative_at(S& s, typename S::Variant& v, V& out, std::size_t index) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index != I) return read_alternative_at<I + 1>(s, v, out, index);
    using A = std::variant_alternative_t<I, V>;
    if constexpr (record::is_empty_record<A>() || std::is_same_v<A, std::monostate>) {
      if (auto st = s.variant_unit(v); !st) return st;
      out.template emplace<I>();
      return {};
    } else {
      if (auto st = s.variant_payload(v); !st) return st;
      return read_value(s, out.template emplace<I>());
    }
  } else {
    return {};
  }
}

template <class S, class V, std::size_t N>
Status read_alternatives(S& s, V& out, const std::array<std::string_view, N>& names) {
  typename S::Variant v;
  std::string_view name;
  if (auto st = s.open_variant(v, name); !st) return st;
  std::size_t index = N;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) {
      index = i;
      break;
    }
  }
  if (index == N) return s.fail(unknown_variant_text(name, names.data(), names.size()));
  if (auto st = read_alternative_at<0>(s, v, out, index); !st) return st;
  return s.close_variant(v);
}

template <class S, class V, std::size_t I>
Status read_alternative_data(S& s, V& out) {
  return read_value(s, out.template emplace<I>());
}

template <class V, std::size_t I>
void set_unit_alternative(V& out) {
  out.template emplace<I>();
}

// The alternatives of a variant of records by index.
template <class V>
struct AlternativeTable {
  static constexpr std::size_t size = std::variant_size_v<V>;
  template <std::size_t... I>
  static constexpr auto make(std::index_sequence<I...>) {
    struct Table {
      std::array<bool, size> unit;
      std::array<void (*)(V&), size> set_unit;
      std::array<Status (*)(TextReader&, V&), size> text;
      std::array<Status (*)(HeldReader&, V&), size> held;
    };
    return Table{{record::is_empty_record<std::variant_alternative_t<I, V>>()...},
                 {&set_unit_alternative<V, I>...},
                 {&read_alternative_data<TextReader, V, I>...},
                 {&read_alternative_data<HeldReader, V, I>...}};
  }
  static constexpr auto table = make(std::make_index_sequence<size>{});
};

template <class V>
class VariantTarget final : public SumTarget {
 public:
  explicit VariantTarget(V& out) : out_(out) {}
  bool is_unit(std::size_t index) const override { return AlternativeTable<V>::table.unit[index]; }
  void set_unit(std::size_t index) override { AlternativeTable<V>::table.set_unit[index](out_); }
  Status read(TextReader& s, std::size_t index) override {
    return AlternativeTable<V>::table.text[index](s, out_);
  }
  Status read(HeldReader& s, std::size_t index) override {
    return AlternativeTable<V>::table.held[index](s, out_);
  }

 private:
  V& out_;
};

template <class S, class V>
Status read_sum(S& s, V& out, const record::Sum<V>& d) {
  static_assert(record::VariantOfRecords<V>, "a described sum is a std::variant of records");
  constexpr auto& names = record::variant_names<V>;
  if (d.tagging.form == record::Tagging::Form::External) return read_alternatives(s, out, names);
  VariantTarget<V> target(out);
  return read_adjacent(s, SumNaming{d.tagging.name, names.data(), names.size()}, target);
}

}  // namespace detail

// Reads one value of any readable type: a described record, enumeration or variant, or a type
// with a read_json overload.
template <class S, class T>
Status read_value(S& s, T& out) {
  if constexpr (record::DescribedRecord<T>) {
    return detail::read_record(s, out, record::description<T>);
  } else if constexpr (record::DescribedEnumeration<T>) {
    return detail::read_enumeration(s, out, record::description<T>);
  } else if constexpr (record::DescribedAlternatives<T>) {
    constexpr auto& alt = record::description<T>;
    return detail::read_alternatives(s, out.*(alt.member), alt.names);
  } else if constexpr (record::DescribedSum<T>) {
    return detail::read_sum(s, out, record::description<T>);
  } else if constexpr (record::RecordVariant<T>) {
    return detail::read_alternatives(s, out, record::variant_names<T>);
  } else {
    return read_json(s, out);
  }
}

template <class T>
Status TextReader::read(T& out) {
  return read_value(*this, out);
}

template <class T>
Status HeldReader::read(T& out) {
  return read_value(*this, out);
}

template <class T>
[[nodiscard]] ReadResult<T> read_text(std::string_view text, Nesting nesting) {
  TextReader r(text, nesting);
  T out{};
  if (auto st = r.read(out); !st) return std::unexpected(std::move(st).error());
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st).error());
  return out;
}

template <class T>
[[nodiscard]] ReadResult<T> read_held(const HeldValue& value, HeldRules rules) {
  HeldReader r(value, rules);
  T out{};
  if (auto st = r.read(out); !st) return std::unexpected(std::move(st).error());
  return out;
}

}  // namespace quillmere::base::json
