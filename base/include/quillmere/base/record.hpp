#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

// Record descriptions: each record's fields are listed once, in order, with their names, beside
// the record. Every form of the record is derived from that one list:
//   - the compact binary form (protocol/binary_codec.hpp: `write_value`, `read_value`),
//   - the JSON reader (base/json_read.hpp: `read_text`, `read_held`),
//   - the two JSON writers (base/json_write.hpp: `write_pretty_json`, `write_compact_json`).
// This header holds only the descriptions: it is light enough for any public header, and pulls in
// neither the JSON engine nor the binary codec. docs/records.md shows how a record is described.
//
// A description is a `constexpr` function `describe(record::Tag<T>)` in T's own namespace (found
// by argument-dependent lookup) returning one of:
//
//   record::fields<T>("Name", record::required("key", &T::member), ...)   a record
//   record::enumeration<E>(record::unit("Name", E::Value), ...)          a C++ enumeration
//   record::alternatives<T>(&T::variant_member, "Name", ...)             a record holding a
//                                                                        std::variant
//   record::enumeration_by<T>(which, record::unit(...), record::payload<P>(...), ...)
//                                                                        any other sum type
//   record::sum<V>(record::adjacently_tagged("Name"))                   a std::variant of
//                                                                        described records in
//                                                                        another JSON form
//
// A std::variant whose alternatives are described records needs no description of its own: its
// variant names are its records' names, and a record without fields is a variant without data.
// Where its JSON form is not the externally tagged one, `record::sum` states the form once,
// in a `describe` beside the alternatives (argument-dependent lookup reaches the namespaces of a
// variant's alternatives).
namespace quillmere::base::record {

template <class T>
struct Tag {};

// How the JSON reader treats a missing field. The binary form always holds every field.
enum class FieldKind : std::uint8_t {
  Required,   // must be given
  Optional,   // the member is a std::optional: null or (object form) a missing key gives none
  Defaulted,  // a missing field keeps the value of T{}; in the array form trailing ones may go
};

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;  // the key in the JSON forms
  M T::*member;
  FieldKind kind;
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, FieldKind::Required};
}

template <class T, class M>
constexpr Field<T, M> optional(std::string_view name, M T::*member) {
  return {name, member, FieldKind::Optional};
}

template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, FieldKind::Defaulted};
}

// The naming of a record in JSON failures: "struct {name}" and "struct {name} with {n} elements";
// `expecting` replaces the first where a form names it otherwise (a struct variant).
struct RecordNaming {
  std::string_view name;
  std::size_t field_count = 0;
  std::string_view expecting;  // empty: "struct {name}"
  bool object_only = false;    // the JSON array form is refused
  bool deny_unknown = false;   // an unknown JSON key fails instead of being skipped
  bool transparent = false;    // the JSON forms are those of the one field

  std::string expecting_text() const;
  std::string array_text() const;
};

template <class T, class... F>
struct Record {
  using value_type = T;
  RecordNaming naming;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> names;

  // JSON failures of the wrong kind name `text` instead of "struct {name}".
  constexpr Record expecting(std::string_view text) const {
    Record r = *this;
    r.naming.expecting = text;
    return r;
  }
  // Read from a JSON object only, never from an array of the fields.
  constexpr Record object_only() const {
    Record r = *this;
    r.naming.object_only = true;
    return r;
  }
  // An unknown JSON key fails with "unknown field `{}`, expected {}" instead of being skipped.
  constexpr Record deny_unknown_fields() const {
    Record r = *this;
    r.naming.deny_unknown = true;
    return r;
  }
  // A record of one field whose JSON forms are the field's own (a named wrapper of one value,
  // such as a variant whose data is one text). The binary form of any record of one field is
  // already the field's.
  constexpr Record transparent() const {
    static_assert(sizeof...(F) == 1, "a transparent record has exactly one field");
    Record r = *this;
    r.naming.transparent = true;
    return r;
  }
};

template <class T, class... M>
constexpr Record<T, Field<T, M>...> fields(std::string_view name, Field<T, M>... f) {
  static_assert(sizeof...(M) <= 64, "a record has at most 64 fields");
  return {RecordNaming{name, sizeof...(M), {}, false, false, false},
          std::tuple<Field<T, M>...>(f...),
          {f.name...}};
}

// ---- sum types

// A variant without data: `set` is the value itself (a C++ enumeration) or a callable `set(T&)`.
template <class V>
struct UnitEntry {
  std::string_view name;
  V set;
};
template <class V>
constexpr UnitEntry<V> unit(std::string_view name, V set) {
  return {name, set};
}

// A variant with data of type P: `set(T&, P&&)` stores data read, `get(const T&)` gives the data
// to write.
template <class P, class F, class G>
struct PayloadEntry {
  using payload_type = P;
  std::string_view name;
  F set;
  G get;
};
template <class P, class F, class G>
constexpr PayloadEntry<P, F, G> payload(std::string_view name, F set, G get) {
  return {name, set, get};
}

// Which entry of an enumeration a value is: by comparing it with the unit entries' values.
struct ByValue {};

// A sum type described by its entries, in index order: the binary form is the entry's index
// followed by its data; the JSON forms are the entry's name, or an object with that name as its
// single key holding the data. `which(const T&)` gives the index of a value's entry.
template <class T, class W, class... E>
struct Enumeration {
  using value_type = T;
  W which;
  std::tuple<E...> entries;
  std::array<std::string_view, sizeof...(E)> names;
};

template <class T, class... V>
constexpr Enumeration<T, ByValue, UnitEntry<V>...> enumeration(UnitEntry<V>... entries) {
  static_assert((std::is_same_v<V, T> && ...), "a C++ enumeration lists its values");
  return {ByValue{}, std::tuple<UnitEntry<V>...>(entries...), {entries.name...}};
}

template <class T, class W, class... E>
constexpr Enumeration<T, W, E...> enumeration_by(W which, E... entries) {
  return {which, std::tuple<E...>(entries...), {entries.name...}};
}

// A record that holds one std::variant: the variant's index is the sum type's index, each
// alternative is written as its own value, `names` name the alternatives in JSON.
template <class T, class V, std::size_t N>
struct Alternatives {
  using value_type = T;
  using variant_type = V;
  V T::*member;
  std::array<std::string_view, N> names;
};

template <class T, class V, class... S>
constexpr Alternatives<T, V, sizeof...(S)> alternatives(V T::*member, S... names) {
  static_assert(sizeof...(S) == std::variant_size_v<V>, "one name per alternative");
  return {member, {std::string_view(names)...}};
}

template <class T, class V, std::size_t N>
constexpr Alternatives<T, V, N> alternatives(V T::*member, std::array<std::string_view, N> names) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  return {member, names};
}

// ---- the JSON form of a sum type

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

// How the JSON forms name a variant of a sum type. The binary form is always the variant's index
// followed by its data.
struct Tagging {
  enum class Form : std::uint8_t {
    // A variant without data is its name ("HopSpeed"), one with data an object whose single key
    // is its name ({"Screen":"desk-screen"}).
    External,
    // An object whose member "type" names the variant and whose member "data" holds its data;
    // a variant without data has no "data" member when written. Read also with "data" before
    // "type" (the data is then held until "type" names the variant), with "type" as an object
    // whose single key is the name, and as the array [name, data].
    Adjacent,
  };
  Form form = Form::External;
  // The sum type's name in JSON failures: "adjacently tagged enum {name}",
  // "unit variant {name}::{variant}".
  std::string_view name;
};

constexpr Tagging adjacently_tagged(std::string_view name) {
  return {Tagging::Form::Adjacent, name};
}

// A std::variant of described records in the given JSON form; its variant names are its
// records' names.
template <class V>
struct Sum {
  using value_type = V;
  Tagging tagging;
};

template <class V>
constexpr Sum<V> sum(Tagging tagging) {
  static_assert(is_variant<V>::value, "record::sum describes a std::variant of records");
  return {tagging};
}

// ---- what a described type is

template <class T>
concept Described = requires {
  describe(Tag<T>{});
};

template <class D>
struct is_record : std::false_type {};
template <class T, class... F>
struct is_record<Record<T, F...>> : std::true_type {};

template <class D>
struct is_enumeration : std::false_type {};
template <class T, class W, class... E>
struct is_enumeration<Enumeration<T, W, E...>> : std::true_type {};

template <class D>
struct is_alternatives : std::false_type {};
template <class T, class V, std::size_t N>
struct is_alternatives<Alternatives<T, V, N>> : std::true_type {};

template <class D>
struct is_sum : std::false_type {};
template <class V>
struct is_sum<Sum<V>> : std::true_type {};

template <class T>
using description_t = decltype(describe(Tag<T>{}));

template <class T>
concept DescribedRecord = Described<T> && is_record<description_t<T>>::value;
template <class T>
concept DescribedEnumeration = Described<T> && is_enumeration<description_t<T>>::value;
template <class T>
concept DescribedAlternatives = Described<T> && is_alternatives<description_t<T>>::value;
template <class T>
concept DescribedSum = Described<T> && is_sum<description_t<T>>::value;

// The description of T, once per program.
template <Described T>
inline constexpr auto description = describe(Tag<T>{});

// A described record without fields: a variant without data where it stands in a std::variant.
template <class T>
constexpr bool is_empty_record() {
  if constexpr (DescribedRecord<T>) {
    return std::tuple_size_v<decltype(description<T>.fields)> == 0;
  } else {
    return false;
  }
}

// A std::variant whose alternatives are all described records.
template <class T>
concept VariantOfRecords = is_variant<T>::value && []<class... A>(std::variant<A...>*) {
  return (DescribedRecord<A> && ...);
}(static_cast<T*>(nullptr));

// A std::variant of described records in the externally tagged form, without a description.
template <class T>
concept RecordVariant = VariantOfRecords<T> && !Described<T>;

// The variant names of a std::variant of described records: the records' names.
template <class V>
inline constexpr auto variant_names = []<class... A>(std::variant<A...>*) {
  return std::array<std::string_view, sizeof...(A)>{description<A>.naming.name...};
}(static_cast<V*>(nullptr));

// The entry index of a value of a described enumeration.
template <class T, class W, class... E>
constexpr std::size_t index_of(const Enumeration<T, W, E...>& en, const T& v) {
  if constexpr (std::is_same_v<W, ByValue>) {
    std::size_t index = sizeof...(E);
    std::size_t i = 0;
    std::apply(
        [&](const auto&... e) {
          ((e.set == v && index == sizeof...(E) ? index = i : 0, ++i), ...);
        },
        en.entries);
    return index;
  } else {
    return static_cast<std::size_t>(en.which(v));
  }
}

template <class D>
inline constexpr bool is_by_value = false;
template <class T, class... E>
inline constexpr bool is_by_value<const Enumeration<T, ByValue, E...>&> = true;
template <class T, class... E>
inline constexpr bool is_by_value<const Enumeration<T, ByValue, E...>> = true;

// Whether entry i of a C++ enumeration holds the value i, so that the value is its own index.
template <class A>
constexpr bool values_are_indexes(const A& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (static_cast<std::size_t>(values[i]) != i) return false;
  }
  return true;
}

// Sets a variant without data: stores the entry's value, or calls its setter.
template <class T, class V>
constexpr void apply_unit(T& out, const V& set) {
  if constexpr (std::is_invocable_v<const V&, T&>) {
    set(out);
  } else {
    out = set;
  }
}

// The name of a value of a described enumeration ("unknown" for a value it does not list).
template <DescribedEnumeration T>
constexpr std::string_view name_of(const T& v) {
  constexpr auto& en = description<T>;
  const std::size_t i = index_of(en, v);
  return i < en.names.size() ? en.names[i] : std::string_view("unknown");
}

}  // namespace quillmere::base::record
