#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/protocol/binary_codec_fwd.hpp"

// The compact binary form of every value that crosses the Mesh or the session link.
//
// No field names, type tags, lengths or versions: a record is its fields in declaration order.
// Unsigned integers of 16 bits and more, counts and lengths are LEB128 varints; signed 32-bit
// integers are zig-zag varints; floats are their IEEE bit patterns, least significant byte
// first; booleans and presence bytes are 0 or 1; enumerations are their variant index as a
// varint followed by the variant's fields. See docs/binary-encoding.md.
//
// A described record, enumeration or variant (base/record.hpp) is encoded from its description:
// a record as its fields in their listed order, a sum type as its entry's index followed by the
// entry's data. Any other type becomes encodable by two free functions found by
// argument-dependent lookup:
//   void write_value(quillmere::binary_codec::Writer&, const T&);
//   quillmere::binary_codec::Result<void> read_value(quillmere::binary_codec::Reader&, T&);
// Declare them in T's own namespace: the templates for lists, optionals and maps find them only
// there (or here).
namespace quillmere::binary_codec {

// An owned, growable byte buffer that only appends.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

  void put(std::uint8_t b) { buf_.push_back(b); }
  void append(std::span<const std::uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }

  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::size_t size() const { return buf_.size(); }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

// A forward-only read position over a borrowed byte range.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input)
      : pos_(input.data()), end_(input.data() + input.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  Result<std::uint8_t> byte() {
    if (pos_ == end_) return std::unexpected(BinaryError::UnexpectedEnd);
    return *pos_++;
  }
  // The next byte without moving past it, or null at the end.
  const std::uint8_t* peek() const { return pos_ == end_ ? nullptr : pos_; }
  // Moves past the next byte, which must exist (see peek), and returns it.
  std::uint8_t skip_byte() { return *pos_++; }
  // The next n bytes, which stay owned by the input.
  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > remaining()) return std::unexpected(BinaryError::UnexpectedEnd);
    std::span<const std::uint8_t> s(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

// Most storage reserved ahead of the data for a list whose count came from the input.
inline constexpr std::size_t max_reserve_bytes = 1024 * 1024;

// ---- writing

void write_u8(Writer& w, std::uint8_t v);
void write_varint(Writer& w, std::uint64_t v);
void write_i32(Writer& w, std::int32_t v);
void write_f32(Writer& w, float v);
void write_f64(Writer& w, double v);
void write_bool(Writer& w, bool v);
void write_option_tag(Writer& w, bool present);
void write_str(Writer& w, std::string_view s);
void write_bytes(Writer& w, std::span<const std::uint8_t> b);
void write_fixed(Writer& w, std::span<const std::uint8_t> b);
void write_index(Writer& w, std::uint32_t index);
void write_tagged_str(Writer& w, std::uint32_t index, std::string_view s);
void write_tagged_bytes(Writer& w, std::uint32_t index, std::span<const std::uint8_t> b);
void write_socket_addr(Writer& w, const SocketAddr& a);

// The count, then each item through write_item(Writer&, const Item&).
template <class Range, class F>
void write_seq(Writer& w, const Range& items, F&& write_item) {
  write_varint(w, static_cast<std::uint64_t>(std::size(items)));
  for (const auto& item : items) write_item(w, item);
}

// ---- reading

Result<std::uint8_t> read_u8(Reader& r);

namespace detail {
// The general varint reader: at most `limit` bytes, the last one at most `last_max`.
Result<std::uint64_t> read_varint(Reader& r, unsigned limit, std::uint8_t last_max);
}  // namespace detail

// Most varints are one byte; that case stays inline.
inline Result<std::uint16_t> read_varint_u16(Reader& r) {
  if (auto b = r.peek(); b && *b < 0x80) return r.skip_byte();
  auto v = detail::read_varint(r, 3, 3);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}
inline Result<std::uint32_t> read_varint_u32(Reader& r) {
  if (auto b = r.peek(); b && *b < 0x80) return r.skip_byte();
  auto v = detail::read_varint(r, 5, 15);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}
inline Result<std::uint64_t> read_varint_u64(Reader& r) {
  if (auto b = r.peek(); b && *b < 0x80) return r.skip_byte();
  return detail::read_varint(r, 10, 1);
}
Result<std::int32_t> read_i32(Reader& r);
Result<float> read_f32(Reader& r);
Result<double> read_f64(Reader& r);
Result<bool> read_bool(Reader& r);
Result<bool> read_option_tag(Reader& r);
Result<std::string> read_str(Reader& r);
Result<std::vector<std::uint8_t>> read_bytes(Reader& r);
Result<std::span<const std::uint8_t>> read_fixed(Reader& r, std::size_t n);
template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_fixed(Reader& r) {
  auto s = r.take(N);
  if (!s) return std::unexpected(s.error());
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), s->data(), N);
  return out;
}
// Fails with Invalid when the index is not below `variants`.
Result<std::uint32_t> read_index(Reader& r, std::uint32_t variants);
Result<SocketAddr> read_socket_addr(Reader& r);

// How many items of `item_size` bytes to reserve for a count read from the input: none when
// the input cannot hold that many items, and never more than max_reserve_bytes ahead.
inline std::size_t reserve_for(std::uint64_t count, std::size_t remaining, std::size_t item_size) {
  if (count > remaining) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(count, max_reserve_bytes / std::max<std::size_t>(item_size, 1)));
}

// A count, then that many items through read_item(Reader&) -> Result<T>.
template <class T, class F>
Result<std::vector<T>> read_seq(Reader& r, F&& read_item) {
  auto count = read_varint_u64(r);
  if (!count) return std::unexpected(count.error());
  std::vector<T> out;
  out.reserve(reserve_for(*count, r.remaining(), sizeof(T)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto item = read_item(r);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// A set of texts; repeated elements are merged.
Result<std::set<std::string>> read_set(Reader& r);

// A map from texts through read_val(Reader&) -> Result<V>; a repeated key takes the last value.
template <class V, class F>
Result<std::map<std::string, V>> read_map(Reader& r, F&& read_val) {
  auto count = read_varint_u64(r);
  if (!count) return std::unexpected(count.error());
  std::map<std::string, V> out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = read_str(r);
    if (!k) return std::unexpected(k.error());
    auto v = read_val(r);
    if (!v) return std::unexpected(v.error());
    // Entries normally arrive in ascending order: appending at the end is then constant time.
    if (out.empty() || std::prev(out.end())->first < *k) {
      out.emplace_hint(out.end(), std::move(*k), std::move(*v));
    } else {
      out.insert_or_assign(std::move(*k), std::move(*v));
    }
  }
  return out;
}

// ---- value routines for the standard shapes

void write_value(Writer& w, std::uint8_t v);
void write_value(Writer& w, std::uint16_t v);
void write_value(Writer& w, std::uint32_t v);
void write_value(Writer& w, std::uint64_t v);
void write_value(Writer& w, std::int32_t v);
void write_value(Writer& w, float v);
void write_value(Writer& w, double v);
void write_value(Writer& w, bool v);
void write_value(Writer& w, const std::string& v);
void write_value(Writer& w, const std::vector<std::uint8_t>& v);
void write_value(Writer& w, const std::set<std::string>& v);
void write_value(Writer& w, const SocketAddr& v);

Result<void> read_value(Reader& r, std::uint8_t& v);
Result<void> read_value(Reader& r, std::uint16_t& v);
Result<void> read_value(Reader& r, std::uint32_t& v);
Result<void> read_value(Reader& r, std::uint64_t& v);
Result<void> read_value(Reader& r, std::int32_t& v);
Result<void> read_value(Reader& r, float& v);
Result<void> read_value(Reader& r, double& v);
Result<void> read_value(Reader& r, bool& v);
Result<void> read_value(Reader& r, std::string& v);
Result<void> read_value(Reader& r, std::vector<std::uint8_t>& v);
Result<void> read_value(Reader& r, std::set<std::string>& v);
Result<void> read_value(Reader& r, SocketAddr& v);

// Declared before their definitions so that nested standard shapes find each other.
template <class T>
void write_value(Writer& w, const std::optional<T>& v);
template <class T>
void write_value(Writer& w, const std::vector<T>& v);
template <class T, std::size_t N>
void write_value(Writer& w, const std::array<T, N>& v);
template <class A, class B>
void write_value(Writer& w, const std::pair<A, B>& v);
template <class T>
void write_value(Writer& w, const std::map<std::string, T>& v);

template <record::Described T>
void write_value(Writer& w, const T& v);
template <record::RecordVariant V>
void write_value(Writer& w, const V& v);

template <class T>
Result<void> read_value(Reader& r, std::optional<T>& v);
template <class T>
Result<void> read_value(Reader& r, std::vector<T>& v);
template <class T, std::size_t N>
Result<void> read_value(Reader& r, std::array<T, N>& v);
template <class A, class B>
Result<void> read_value(Reader& r, std::pair<A, B>& v);
template <class T>
Result<void> read_value(Reader& r, std::map<std::string, T>& v);
template <record::Described T>
Result<void> read_value(Reader& r, T& v);
template <record::RecordVariant V>
Result<void> read_value(Reader& r, V& v);

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  write_option_tag(w, v.has_value());
  if (v) write_value(w, *v);
}

template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  write_seq(w, v, [](Writer& w2, const T& item) { write_value(w2, item); });
}

// A fixed-size array is its elements without a count (a byte array is its bytes alone).
template <class T, std::size_t N>
void write_value(Writer& w, const std::array<T, N>& v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    write_fixed(w, v);
  } else {
    for (const auto& e : v) write_value(w, e);
  }
}

template <class A, class B>
void write_value(Writer& w, const std::pair<A, B>& v) {
  write_value(w, v.first);
  write_value(w, v.second);
}

template <class T>
void write_value(Writer& w, const std::map<std::string, T>& v) {
  write_varint(w, v.size());
  for (const auto& [k, e] : v) {
    write_str(w, k);
    write_value(w, e);
  }
}

template <class T>
Result<void> read_value(Reader& r, std::optional<T>& v) {
  auto present = read_option_tag(r);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    v.reset();
    return {};
  }
  T inner{};
  if (auto ok = read_value(r, inner); !ok) return ok;
  v = std::move(inner);
  return {};
}

template <class T>
Result<void> read_value(Reader& r, std::vector<T>& v) {
  auto count = read_varint_u64(r);
  if (!count) return std::unexpected(count.error());
  std::vector<T> out;
  out.reserve(reserve_for(*count, r.remaining(), sizeof(T)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Each item is read in place; on a failure the whole list is dropped.
    if (auto ok = read_value(r, out.emplace_back()); !ok) return ok;
  }
  v = std::move(out);
  return {};
}

template <class T, std::size_t N>
Result<void> read_value(Reader& r, std::array<T, N>& v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    auto s = r.take(N);
    if (!s) return std::unexpected(s.error());
    std::memcpy(v.data(), s->data(), N);
  } else {
    for (auto& e : v) {
      if (auto ok = read_value(r, e); !ok) return ok;
    }
  }
  return {};
}

template <class A, class B>
Result<void> read_value(Reader& r, std::pair<A, B>& v) {
  if (auto ok = read_value(r, v.first); !ok) return ok;
  return read_value(r, v.second);
}

template <class T>
Result<void> read_value(Reader& r, std::map<std::string, T>& v) {
  auto m = read_map<T>(r, [](Reader& r2) -> Result<T> {
    T item{};
    if (auto ok = read_value(r2, item); !ok) return std::unexpected(ok.error());
    return item;
  });
  if (!m) return std::unexpected(m.error());
  v = std::move(*m);
  return {};
}

// ---- described records, enumerations and variants

namespace detail {

template <class V>
void write_alternative(Writer& w, const V& v) {
  write_index(w, static_cast<std::uint32_t>(v.index()));
  std::visit([&](const auto& alt) { write_value(w, alt); }, v);
}

// Reads alternative `index` in place, in the element where it ends up.
template <class V, std::size_t I = 0>
Result<void> read_alternative_at(Reader& r, std::size_t index, V& out) {
  if constexpr (I + 1 < std::variant_size_v<V>) {
    if (index != I) return read_alternative_at<V, I + 1>(r, index, out);
  }
  return read_value(r, out.template emplace<I>());
}

template <class V>
Result<void> read_alternative(Reader& r, V& out) {
  auto index = read_index(r, static_cast<std::uint32_t>(std::variant_size_v<V>));
  if (!index) return std::unexpected(index.error());
  return read_alternative_at(r, *index, out);
}

// The values of a C++ enumeration's entries, in index order.
template <class T, class... E>
constexpr auto entry_values(const std::tuple<E...>& entries) {
  return std::apply([](const auto&... e) { return std::array<T, sizeof...(E)>{e.set...}; },
                    entries);
}

template <std::size_t I, class T, class Tuple>
void write_entry_at(Writer& w, const T& v, const Tuple& entries, std::size_t index) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index != I) return write_entry_at<I + 1>(w, v, entries, index);
    const auto& entry = std::get<I>(entries);
    if constexpr (requires { typename std::remove_cvref_t<decltype(entry)>::payload_type; }) {
      write_value(w, entry.get(v));
    }
  }
}

template <std::size_t I, class T, class Tuple>
Result<void> read_entry_at(Reader& r, T& v, const Tuple& entries, std::size_t index) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index != I) return read_entry_at<I + 1>(r, v, entries, index);
    const auto& entry = std::get<I>(entries);
    using E = std::remove_cvref_t<decltype(entry)>;
    if constexpr (requires { typename E::payload_type; }) {
      typename E::payload_type p{};
      if (auto ok = read_value(r, p); !ok) return ok;
      entry.set(v, std::move(p));
    } else {
      record::apply_unit(v, entry.set);
    }
  }
  return {};
}

template <std::size_t I, class T, class Tuple>
Result<void> read_fields_from(Reader& r, T& v, const Tuple& fields) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (auto ok = read_value(r, v.*(std::get<I>(fields).member)); !ok) return ok;
    return read_fields_from<I + 1>(r, v, fields);
  } else {
    return {};
  }
}

}  // namespace detail

// The binary form of a described type; `write_value` and `read_value` lead here.
template <record::Described T>
void write_described(Writer& w, const T& v) {
  constexpr auto& d = record::description<T>;
  if constexpr (record::DescribedRecord<T>) {
    std::apply([&](const auto&... f) { (write_value(w, v.*(f.member)), ...); }, d.fields);
  } else if constexpr (record::DescribedAlternatives<T>) {
    detail::write_alternative(w, v.*(d.member));
  } else if constexpr (record::is_by_value<decltype(d)>) {
    constexpr auto values = detail::entry_values<T>(d.entries);
    if constexpr (record::values_are_indexes(values)) {
      write_index(w, static_cast<std::uint32_t>(v));
    } else {
      write_index(w, static_cast<std::uint32_t>(record::index_of(d, v)));
    }
  } else {
    const std::size_t index = record::index_of(d, v);
    write_index(w, static_cast<std::uint32_t>(index));
    detail::write_entry_at<0>(w, v, d.entries, index);
  }
}

template <record::Described T>
Result<void> read_described(Reader& r, T& v) {
  constexpr auto& d = record::description<T>;
  if constexpr (record::DescribedRecord<T>) {
    return detail::read_fields_from<0>(r, v, d.fields);
  } else if constexpr (record::DescribedAlternatives<T>) {
    return detail::read_alternative(r, v.*(d.member));
  } else {
    auto index = read_index(r, static_cast<std::uint32_t>(d.names.size()));
    if (!index) return std::unexpected(index.error());
    if constexpr (record::is_by_value<decltype(d)>) {
      constexpr auto values = detail::entry_values<T>(d.entries);
      v = values[*index];
      return {};
    } else {
      return detail::read_entry_at<0>(r, v, d.entries, *index);
    }
  }
}

template <record::Described T>
void write_value(Writer& w, const T& v) {
  write_described(w, v);
}
template <record::RecordVariant V>
void write_value(Writer& w, const V& v) {
  detail::write_alternative(w, v);
}
template <record::Described T>
Result<void> read_value(Reader& r, T& v) {
  return read_described(r, v);
}
template <record::RecordVariant V>
Result<void> read_value(Reader& r, V& v) {
  return detail::read_alternative(r, v);
}

// ---- entry points

template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  Writer w;
  write_value(w, value);
  return w.take();
}

// Decodes one value from the front of `input`; bytes after the value are not examined.
template <class T>
Result<T> decode(std::span<const std::uint8_t> input) {
  Reader r(input);
  T value{};
  if (auto ok = read_value(r, value); !ok) return std::unexpected(ok.error());
  return value;
}

}  // namespace quillmere::binary_codec
