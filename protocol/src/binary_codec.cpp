#include "quillmere/protocol/binary_codec.hpp"

#include <bit>

namespace quillmere::protocol::binary_codec {

std::string_view text(BinaryError e) {
  switch (e) {
    case BinaryError::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case BinaryError::BadVarint:
      return "Found a varint that didn't terminate";
    case BinaryError::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case BinaryError::BadUtf8:
      return "Tried to parse invalid utf-8";
    case BinaryError::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case BinaryError::Invalid:
      return "The value could not be decoded";
    case BinaryError::BufferFull:
      return "The serialize buffer is full";
  }
  return "unknown binary codec failure";
}

// No truncated sequence either.
bool detail::valid_utf8(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t* end = p + n;
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0)
        lo = 0xa0;  // overlong
      else if (b == 0xed)
        hi = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0)
        lo = 0x90;  // overlong
      else if (b == 0xf4)
        hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

namespace detail {

Result<std::uint64_t> read_varint(Reader& r, unsigned limit, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    if (i + 1 < limit) {
      value |= std::uint64_t{static_cast<std::uint8_t>(*b & 0x7f)} << (7 * i);
      if (*b < 0x80) return value;
    } else {
      if (*b > last_max) return std::unexpected(BinaryError::BadVarint);
      return value | (std::uint64_t{*b} << (7 * i));
    }
  }
}

}  // namespace detail

namespace {

template <class T>
T load_le(std::span<const std::uint8_t> s) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) u |= U{s[i]} << (8 * i);
  return std::bit_cast<T>(u);
}

template <class T>
void store_le(Writer& w, T v) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  std::uint8_t b[sizeof(U)];
  const U u = std::bit_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
  w.append(b);
}

}  // namespace

// ---- writing

void write_u8(Writer& w, std::uint8_t v) { w.put(v); }

void write_varint(Writer& w, std::uint64_t v) {
  std::uint8_t b[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    b[n++] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  b[n++] = static_cast<std::uint8_t>(v);
  w.append(std::span<const std::uint8_t>(b, n));
}

void write_i32(Writer& w, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  write_varint(w, (u << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

void write_f32(Writer& w, float v) { store_le(w, v); }
void write_f64(Writer& w, double v) { store_le(w, v); }
void write_bool(Writer& w, bool v) { w.put(v ? 1 : 0); }
void write_option_tag(Writer& w, bool present) { w.put(present ? 1 : 0); }

void write_str(Writer& w, std::string_view s) {
  write_varint(w, s.size());
  w.append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void write_bytes(Writer& w, std::span<const std::uint8_t> b) {
  write_varint(w, b.size());
  w.append(b);
}

void write_fixed(Writer& w, std::span<const std::uint8_t> b) { w.append(b); }
void write_index(Writer& w, std::uint32_t index) { write_varint(w, index); }

void write_tagged_str(Writer& w, std::uint32_t index, std::string_view s) {
  write_index(w, index);
  write_str(w, s);
}

void write_tagged_bytes(Writer& w, std::uint32_t index, std::span<const std::uint8_t> b) {
  write_index(w, index);
  write_bytes(w, b);
}

void write_socket_addr(Writer& w, const base::SocketAddr& a) {
  if (a.is_v4()) {
    write_index(w, 0);
    write_fixed(w, a.v4_octets());
  } else {
    write_index(w, 1);
    write_fixed(w, a.v6_bytes());
  }
  write_varint(w, a.port());
}

// ---- reading

Result<std::uint8_t> read_u8(Reader& r) { return r.byte(); }

Result<std::int32_t> read_i32(Reader& r) {
  auto u = read_varint_u32(r);
  if (!u) return std::unexpected(u.error());
  return static_cast<std::int32_t>((*u >> 1) ^ (0u - (*u & 1u)));
}

Result<float> read_f32(Reader& r) {
  auto s = r.take(4);
  if (!s) return std::unexpected(s.error());
  return load_le<float>(*s);
}

Result<double> read_f64(Reader& r) {
  auto s = r.take(8);
  if (!s) return std::unexpected(s.error());
  return load_le<double>(*s);
}

Result<bool> read_bool(Reader& r) {
  auto b = r.byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(BinaryError::BadBool);
  return *b == 1;
}

Result<bool> read_option_tag(Reader& r) {
  auto b = r.byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(BinaryError::BadOption);
  return *b == 1;
}

Result<std::string> read_str(Reader& r) {
  auto s = read_str_view(r);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

Result<std::vector<std::uint8_t>> read_bytes(Reader& r) {
  std::vector<std::uint8_t> out;
  if (auto ok = read_value(r, out); !ok) return std::unexpected(ok.error());
  return out;
}

Result<std::span<const std::uint8_t>> read_fixed(Reader& r, std::size_t n) { return r.take(n); }

Result<base::SocketAddr> read_socket_addr(Reader& r) {
  auto kind = read_index(r, 2);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == 0) {
    auto octets = read_fixed<4>(r);
    if (!octets) return std::unexpected(octets.error());
    auto port = read_varint_u16(r);
    if (!port) return std::unexpected(port.error());
    return base::SocketAddr::v4(*octets, *port);
  }
  auto bytes = read_fixed<16>(r);
  if (!bytes) return std::unexpected(bytes.error());
  auto port = read_varint_u16(r);
  if (!port) return std::unexpected(port.error());
  return base::SocketAddr::v6(*bytes, *port);
}

Result<std::set<std::string>> read_set(Reader& r) {
  std::set<std::string> out;
  if (auto ok = read_value(r, out); !ok) return std::unexpected(ok.error());
  return out;
}

// ---- value routines

void write_value(Writer& w, std::uint8_t v) { write_u8(w, v); }
void write_value(Writer& w, std::uint16_t v) { write_varint(w, v); }
void write_value(Writer& w, std::uint32_t v) { write_varint(w, v); }
void write_value(Writer& w, std::uint64_t v) { write_varint(w, v); }
void write_value(Writer& w, std::int32_t v) { write_i32(w, v); }
void write_value(Writer& w, float v) { write_f32(w, v); }
void write_value(Writer& w, double v) { write_f64(w, v); }
void write_value(Writer& w, bool v) { write_bool(w, v); }
void write_value(Writer& w, const std::string& v) { write_str(w, v); }
void write_value(Writer& w, const std::vector<std::uint8_t>& v) { write_bytes(w, v); }
void write_value(Writer& w, const std::set<std::string>& v) {
  write_seq(w, v, [](Writer& w2, const std::string& s) { write_str(w2, s); });
}
void write_value(Writer& w, const base::SocketAddr& v) { write_socket_addr(w, v); }

Result<void> read_value(Reader& r, std::string& v) {
  auto s = read_str_view(r);
  if (!s) return std::unexpected(s.error());
  v.assign(s->data(), s->size());
  return {};
}

Result<void> read_value(Reader& r, std::vector<std::uint8_t>& v) {
  auto len = read_varint_u64(r);
  if (!len) return std::unexpected(len.error());
  if (*len > r.remaining()) return std::unexpected(BinaryError::UnexpectedEnd);
  const auto n = static_cast<std::size_t>(*len);
  v.assign(r.data(), r.data() + n);
  r.advance(n);
  return {};
}

// Elements normally arrive in ascending order: appending at the end is then constant time.
Result<void> read_value(Reader& r, std::set<std::string>& v) {
  auto count = read_varint_u64(r);
  if (!count) return std::unexpected(count.error());
  v.clear();
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto e = read_str_view(r);
    if (!e) return std::unexpected(e.error());
    if (v.empty() || std::string_view(*std::prev(v.end())) < *e) {
      v.emplace_hint(v.end(), *e);
    } else {
      v.emplace(*e);
    }
  }
  return {};
}

Result<void> read_value(Reader& r, base::SocketAddr& v) {
  auto a = read_socket_addr(r);
  if (!a) return std::unexpected(a.error());
  v = *a;
  return {};
}

}  // namespace quillmere::protocol::binary_codec
