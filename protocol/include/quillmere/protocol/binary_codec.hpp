#pragma once

#include <algorithm>
#include <array>
#include <bit>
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
namespace quillmere::protocol::binary_codec {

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

  [[nodiscard]] Result<std::uint8_t> byte() {
    if (pos_ == end_) return std::unexpected(BinaryError::UnexpectedEnd);
    return *pos_++;
  }
  // The next byte without moving past it, or null at the end.
  const std::uint8_t* peek() const { return pos_ == end_ ? nullptr : pos_; }
  // Moves past the next byte, which must exist (see peek), and returns it.
  std::uint8_t skip_byte() { return *pos_++; }
  // The unread bytes; `advance` moves past n of them, which must exist.
  const std::uint8_t* data() const { return pos_; }
  void advance(std::size_t n) { pos_ += n; }
  // The next n bytes, which stay owned by the input.
  [[nodiscard]] Result<std::span<const std::uint8_t>> take(std::size_t n) {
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
void write_socket_addr(Writer& w, const base::SocketAddr& a);

// The count, then each item through write_item(Writer&, const Item&).
template <class Range, class F>
void write_seq(Writer& w, const Range& items, F&& write_item) {
  write_varint(w, static_cast<std::uint64_t>(std::size(items)));
  for (const auto& item : items) write_item(w, item);
}

// ---- reading

[[nodiscard]] Result<std::uint8_t> read_u8(Reader& r);

namespace detail {
// The general varint reader: at most `limit` bytes, the last one at most `last_max`.
[[nodiscard]] Result<std::uint64_t> read_varint(Reader& r, unsigned limit, std::uint8_t last_max);
}  // namespace detail

// Most varints are one byte; that case stays inline.
[[nodiscard]] inline Result<std::uint16_t> read_varint_u16(Reader& r) {
  if (auto b = r.peek(); b && *b < 0x80) return r.skip_byte();
  auto v = detail::read_varint(r, 3, 3);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}
[[nodiscard]] inline Result<std::uint32_t> read_varint_u32(Reader& r) {
  if (auto b = r.peek(); b && *b < 0x80) return r.skip_byte();
  auto v = detail::read_varint(r, 5, 15);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}
[[nodiscard]] inline Result<std::uint64_t> read_varint_u64(Reader& r) {
  if (auto b = r.peek(); b && *b < 0x80) return r.skip_byte();
  return detail::read_varint(r, 10, 1);
}
[[nodiscard]] Result<std::int32_t> read_i32(Reader& r);
[[nodiscard]] Result<float> read_f32(Reader& r);
[[nodiscard]] Result<double> read_f64(Reader& r);
[[nodiscard]] Result<bool> read_bool(Reader& r);
[[nodiscard]] Result<bool> read_option_tag(Reader& r);
[[nodiscard]] Result<std::string> read_str(Reader& r);
namespace detail {
// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const std::uint8_t* p, std::size_t n);
// Whether every byte is below 0x80, eight bytes at a time.
inline bool all_ascii(const std::uint8_t* p, std::size_t n) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p + i, 8);
    high |= chunk;
  }
  high &= 0x8080808080808080ull;
  for (; i < n; ++i) high |= p[i] & 0x80u;
  return high == 0;
}
}  // namespace detail

// A text checked as read_str checks it, left in the input. Text that is all ASCII skips the
// full UTF-8 check.
[[nodiscard]] inline Result<std::string_view> read_str_view(Reader& r) {
  auto len = read_varint_u64(r);
  if (!len) return std::unexpected(len.error());
  if (*len > r.remaining()) return std::unexpected(BinaryError::UnexpectedEnd);
  const auto n = static_cast<std::size_t>(*len);
  const std::uint8_t* p = r.data();
  if (!detail::all_ascii(p, n) && !detail::valid_utf8(p, n)) {
    return std::unexpected(BinaryError::BadUtf8);
  }
  r.advance(n);
  return std::string_view(reinterpret_cast<const char*>(p), n);
}
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(Reader& r);
[[nodiscard]] Result<std::span<const std::uint8_t>> read_fixed(Reader& r, std::size_t n);
template <std::size_t N>
[[nodiscard]] Result<std::array<std::uint8_t, N>> read_fixed(Reader& r) {
  auto s = r.take(N);
  if (!s) return std::unexpected(s.error());
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), s->data(), N);
  return out;
}
// Fails with Invalid when the index is not below `variants`.
[[nodiscard]] inline Result<std::uint32_t> read_index(Reader& r, std::uint32_t variants) {
  auto i = read_varint_u32(r);
  if (i && *i >= variants) return std::unexpected(BinaryError::Invalid);
  return i;
}
[[nodiscard]] Result<base::SocketAddr> read_socket_addr(Reader& r);

// How many items of `item_size` bytes to reserve for a count read from the input: none when
// the input cannot hold that many items of at least `min_item_bytes` each, and never more than
// max_reserve_bytes ahead.
inline std::size_t reserve_for(std::uint64_t count, std::size_t remaining, std::size_t item_size,
                               std::size_t min_item_bytes = 1) {
  // count <= remaining keeps the product far below overflow for any real input.
  if (count > remaining || count * std::max<std::size_t>(min_item_bytes, 1) > remaining) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(count, max_reserve_bytes / std::max<std::size_t>(item_size, 1)));
}

// A count, then that many items through read_item(Reader&) -> Result<T>.
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> read_seq(Reader& r, F&& read_item) {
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
[[nodiscard]] Result<std::set<std::string>> read_set(Reader& r);

// A map from texts through read_val(Reader&) -> Result<V>; a repeated key takes the last value.
template <class V, class F>
[[nodiscard]] Result<std::map<std::string, V>> read_map(Reader& r, F&& read_val) {
  auto count = read_varint_u64(r);
  if (!count) return std::unexpected(count.error());
  std::map<std::string, V> out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = read_str_view(r);
    if (!k) return std::unexpected(k.error());
    auto v = read_val(r);
    if (!v) return std::unexpected(v.error());
    // Entries normally arrive in ascending order: appending at the end is then constant time.
    if (out.empty() || std::string_view(std::prev(out.end())->first) < *k) {
      out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(*k),
                       std::forward_as_tuple(std::move(*v)));
    } else {
      out.insert_or_assign(std::string(*k), std::move(*v));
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
void write_value(Writer& w, const base::SocketAddr& v);

// The scalars stay inline: a decoder spends most of its calls on them.
namespace detail {
template <class T, class R>
[[nodiscard]] Result<void> assign(T& out, R&& read) {
  if (!read) return std::unexpected(read.error());
  out = static_cast<T>(*read);
  return {};
}
template <class T>
T load_le(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  U u;
  std::memcpy(&u, p, sizeof(U));
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  return std::bit_cast<T>(u);
}
template <class T>
[[nodiscard]] Result<void> read_le(Reader& r, T& v) {
  if (r.remaining() < sizeof(T)) return std::unexpected(BinaryError::UnexpectedEnd);
  v = load_le<T>(r.data());
  r.advance(sizeof(T));
  return {};
}
// A byte that must be 0 or 1.
[[nodiscard]] inline Result<void> read_flag(Reader& r, bool& v, BinaryError bad) {
  const std::uint8_t* b = r.peek();
  if (!b) return std::unexpected(BinaryError::UnexpectedEnd);
  if (*b > 1) return std::unexpected(bad);
  v = r.skip_byte() == 1;
  return {};
}
}  // namespace detail

[[nodiscard]] inline Result<void> read_value(Reader& r, std::uint8_t& v) {
  const std::uint8_t* b = r.peek();
  if (!b) return std::unexpected(BinaryError::UnexpectedEnd);
  v = r.skip_byte();
  return {};
}
[[nodiscard]] inline Result<void> read_value(Reader& r, std::uint16_t& v) {
  return detail::assign(v, read_varint_u16(r));
}
[[nodiscard]] inline Result<void> read_value(Reader& r, std::uint32_t& v) {
  return detail::assign(v, read_varint_u32(r));
}
[[nodiscard]] inline Result<void> read_value(Reader& r, std::uint64_t& v) {
  return detail::assign(v, read_varint_u64(r));
}
[[nodiscard]] inline Result<void> read_value(Reader& r, std::int32_t& v) {
  auto u = read_varint_u32(r);
  if (!u) return std::unexpected(u.error());
  v = static_cast<std::int32_t>((*u >> 1) ^ (0u - (*u & 1u)));
  return {};
}
[[nodiscard]] inline Result<void> read_value(Reader& r, float& v) { return detail::read_le(r, v); }
[[nodiscard]] inline Result<void> read_value(Reader& r, double& v) { return detail::read_le(r, v); }
[[nodiscard]] inline Result<void> read_value(Reader& r, bool& v) {
  return detail::read_flag(r, v, BinaryError::BadBool);
}
// In place; text that is all ASCII skips the full UTF-8 check.
[[nodiscard]] Result<void> read_value(Reader& r, std::string& v);
[[nodiscard]] Result<void> read_value(Reader& r, std::vector<std::uint8_t>& v);
[[nodiscard]] Result<void> read_value(Reader& r, std::set<std::string>& v);
[[nodiscard]] Result<void> read_value(Reader& r, base::SocketAddr& v);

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
template <class T, class E>
void write_value(Writer& w, const std::expected<T, E>& v);

template <base::record::Described T>
void write_value(Writer& w, const T& v);
template <base::record::RecordVariant V>
void write_value(Writer& w, const V& v);

template <class T>
[[nodiscard]] Result<void> read_value(Reader& r, std::optional<T>& v);
template <class T>
[[nodiscard]] Result<void> read_value(Reader& r, std::vector<T>& v);
template <class T, std::size_t N>
[[nodiscard]] Result<void> read_value(Reader& r, std::array<T, N>& v);
template <class A, class B>
[[nodiscard]] Result<void> read_value(Reader& r, std::pair<A, B>& v);
template <class T>
[[nodiscard]] Result<void> read_value(Reader& r, std::map<std::string, T>& v);
template <class T, class E>
[[nodiscard]] Result<void> read_value(Reader& r, std::expected<T, E>& v);
template <base::record::Described T>
[[nodiscard]] Result<void> read_value(Reader& r, T& v);
template <base::record::RecordVariant V>
[[nodiscard]] Result<void> read_value(Reader& r, V& v);

// The fewest bytes a value of T takes in the binary form: what a list's count is checked against
// before anything is reserved for it.
template <class T>
constexpr std::size_t min_encoded_size() {
  if constexpr (std::is_same_v<T, float>) {
    return 4;
  } else if constexpr (std::is_same_v<T, double>) {
    return 8;
  } else if constexpr (std::is_same_v<T, base::SocketAddr>) {
    return 6;
  } else if constexpr (base::record::DescribedRecord<T>) {
    return std::apply(
        [](const auto&... f) {
          return (std::size_t{0} + ... +
                  min_encoded_size<typename std::remove_cvref_t<decltype(f)>::member_type>());
        },
        base::record::description<T>.fields);
  } else if constexpr (requires { std::tuple_size<T>::value; } &&
                       !base::record::is_variant<T>::value) {
    // std::array and std::pair: every element, without a count.
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::size_t{0} + ... + min_encoded_size<std::tuple_element_t<I, T>>());
    }
    (std::make_index_sequence<std::tuple_size_v<T>>{});
  } else {
    // A number, flag, count, presence byte or variant index: at least one byte.
    return 1;
  }
}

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
[[nodiscard]] Result<void> read_value(Reader& r, std::optional<T>& v) {
  bool present = false;
  if (auto ok = detail::read_flag(r, present, BinaryError::BadOption); !ok) return ok;
  if (!present) {
    v.reset();
    return {};
  }
  return read_value(r, v.emplace());
}

template <class T>
[[nodiscard]] Result<void> read_value(Reader& r, std::vector<T>& v) {
  auto count = read_varint_u64(r);
  if (!count) return std::unexpected(count.error());
  // Each item is read in place, where it ends up; on a failure the decode fails as a whole.
  v.clear();
  v.reserve(reserve_for(*count, r.remaining(), sizeof(T), min_encoded_size<T>()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto ok = read_value(r, v.emplace_back()); !ok) return ok;
  }
  return {};
}

template <class T, std::size_t N>
[[nodiscard]] Result<void> read_value(Reader& r, std::array<T, N>& v) {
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
[[nodiscard]] Result<void> read_value(Reader& r, std::pair<A, B>& v) {
  if (auto ok = read_value(r, v.first); !ok) return ok;
  return read_value(r, v.second);
}

template <class T>
[[nodiscard]] Result<void> read_value(Reader& r, std::map<std::string, T>& v) {
  auto count = read_varint_u64(r);
  if (!count) return std::unexpected(count.error());
  v.clear();
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = read_str_view(r);
    if (!k) return std::unexpected(k.error());
    // Entries normally arrive in ascending order: appending at the end is then constant time.
    // Each value is read in place in its entry; a repeated key's last value wins.
    T* slot;
    if (v.empty() || std::string_view(std::prev(v.end())->first) < *k) {
      slot = &v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(*k),
                             std::forward_as_tuple())
                  ->second;
    } else {
      slot = &v[std::string(*k)];
      *slot = T{};
    }
    if (auto ok = read_value(r, *slot); !ok) return ok;
  }
  return {};
}

// A result: index 0 and the value (nothing when there is none), or index 1 and the failure.
template <class T, class E>
void write_value(Writer& w, const std::expected<T, E>& v) {
  write_index(w, v ? 0 : 1);
  if (!v) {
    write_value(w, v.error());
  } else if constexpr (!std::is_void_v<T>) {
    write_value(w, *v);
  }
}

template <class T, class E>
[[nodiscard]] Result<void> read_value(Reader& r, std::expected<T, E>& v) {
  auto index = read_index(r, 2);
  if (!index) return std::unexpected(index.error());
  if (*index == 1) {
    E error{};
    if (auto ok = read_value(r, error); !ok) return ok;
    v = std::unexpected(std::move(error));
    return {};
  }
  if constexpr (std::is_void_v<T>) {
    v.emplace();
    return {};
  } else {
    return read_value(r, v.emplace());
  }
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
[[nodiscard]] Result<void> read_alternative_at(Reader& r, std::size_t index, V& out) {
  if constexpr (I + 1 < std::variant_size_v<V>) {
    if (index != I) return read_alternative_at<V, I + 1>(r, index, out);
  }
  return read_value(r, out.template emplace<I>());
}

template <class V>
[[nodiscard]] Result<void> read_alternative(Reader& r, V& out) {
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
[[nodiscard]] Result<void> read_entry_at(Reader& r, T& v, const Tuple& entries, std::size_t index) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index != I) return read_entry_at<I + 1>(r, v, entries, index);
    const auto& entry = std::get<I>(entries);
    using E = std::remove_cvref_t<decltype(entry)>;
    if constexpr (requires { typename E::payload_type; }) {
      typename E::payload_type p{};
      if (auto ok = read_value(r, p); !ok) return ok;
      entry.set(v, std::move(p));
    } else {
      base::record::apply_unit(v, entry.set);
    }
  }
  return {};
}

template <std::size_t I, class T, class Tuple>
[[nodiscard]] Result<void> read_fields_from(Reader& r, T& v, const Tuple& fields) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (auto ok = read_value(r, v.*(std::get<I>(fields).member)); !ok) return ok;
    return read_fields_from<I + 1>(r, v, fields);
  } else {
    return {};
  }
}

}  // namespace detail

// The binary form of a described type; `write_value` and `read_value` lead here.
template <base::record::Described T>
void write_described(Writer& w, const T& v) {
  constexpr auto& d = base::record::description<T>;
  if constexpr (base::record::DescribedRecord<T>) {
    std::apply([&](const auto&... f) { (write_value(w, v.*(f.member)), ...); }, d.fields);
  } else if constexpr (base::record::DescribedAlternatives<T>) {
    detail::write_alternative(w, v.*(d.member));
  } else if constexpr (base::record::DescribedSum<T>) {
    detail::write_alternative(w, v);
  } else if constexpr (base::record::is_by_value<decltype(d)>) {
    constexpr auto values = detail::entry_values<T>(d.entries);
    if constexpr (base::record::values_are_indexes(values)) {
      write_index(w, static_cast<std::uint32_t>(v));
    } else {
      write_index(w, static_cast<std::uint32_t>(base::record::index_of(d, v)));
    }
  } else {
    const std::size_t index = base::record::index_of(d, v);
    write_index(w, static_cast<std::uint32_t>(index));
    detail::write_entry_at<0>(w, v, d.entries, index);
  }
}

template <base::record::Described T>
[[nodiscard]] Result<void> read_described(Reader& r, T& v) {
  constexpr auto& d = base::record::description<T>;
  if constexpr (base::record::DescribedRecord<T>) {
    return detail::read_fields_from<0>(r, v, d.fields);
  } else if constexpr (base::record::DescribedAlternatives<T>) {
    return detail::read_alternative(r, v.*(d.member));
  } else if constexpr (base::record::DescribedSum<T>) {
    return detail::read_alternative(r, v);
  } else {
    auto index = read_index(r, static_cast<std::uint32_t>(d.names.size()));
    if (!index) return std::unexpected(index.error());
    if constexpr (base::record::is_by_value<decltype(d)>) {
      constexpr auto values = detail::entry_values<T>(d.entries);
      v = values[*index];
      return {};
    } else {
      return detail::read_entry_at<0>(r, v, d.entries, *index);
    }
  }
}

template <base::record::Described T>
void write_value(Writer& w, const T& v) {
  write_described(w, v);
}
template <base::record::RecordVariant V>
void write_value(Writer& w, const V& v) {
  detail::write_alternative(w, v);
}
template <base::record::Described T>
[[nodiscard]] Result<void> read_value(Reader& r, T& v) {
  return read_described(r, v);
}
template <base::record::RecordVariant V>
[[nodiscard]] Result<void> read_value(Reader& r, V& v) {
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
[[nodiscard]] Result<T> decode(std::span<const std::uint8_t> input) {
  Reader r(input);
  T value{};
  if (auto ok = read_value(r, value); !ok) return std::unexpected(ok.error());
  return value;
}

}  // namespace quillmere::protocol::binary_codec
