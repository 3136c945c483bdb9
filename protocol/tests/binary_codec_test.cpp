#include "quillmere/protocol/binary_codec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <variant>

namespace quillmere::protocol::binary_codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes nines_then(std::uint8_t last) {
  Bytes b(9, 0xff);
  b.push_back(last);
  return b;
}

TEST(BinaryCodecTest, VarintWrites) {
  struct Case {
    const char* name;
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {"zero", 0, {0x00}},
      {"127", 127, {0x7f}},
      {"128", 128, {0x80, 0x01}},
      {"300", 300, {0xac, 0x02}},
      {"16384", 16384, {0x80, 0x80, 0x01}},
      {"u16_max", 65535, {0xff, 0xff, 0x03}},
      {"u32_max", 4294967295u, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {"u64_max", std::numeric_limits<std::uint64_t>::max(), nines_then(0x01)},
  };
  for (const auto& c : cases) {
    Writer w;
    write_varint(w, c.value);
    EXPECT_EQ(w.bytes(), c.bytes) << c.name;
    Reader r(c.bytes);
    EXPECT_EQ(read_varint_u64(r), c.value) << c.name;
    EXPECT_EQ(r.remaining(), 0u) << c.name;
  }
}

// Every read result as the value widened to 64 bits, or the failure.
using ReadFn = std::function<Result<std::uint64_t>(Reader&)>;
template <class F>
ReadFn widen(F f) {
  return [f](Reader& r) -> Result<std::uint64_t> {
    auto v = f(r);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint64_t>(*v);
  };
}

TEST(BinaryCodecTest, ScalarReads) {
  const ReadFn u16 = widen(read_varint_u16), u32 = widen(read_varint_u32),
               u64 = widen(read_varint_u64), boolean = widen(read_bool),
               option = widen(read_option_tag), u8 = widen(read_u8);
  const ReadFn index2 = widen([](Reader& r) { return read_index(r, 2); });
  const ReadFn index4 = widen([](Reader& r) { return read_index(r, 4); });
  using E = BinaryError;
  struct Case {
    const char* name;
    ReadFn read;
    Bytes input;
    Result<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"u16_max", u16, {0xff, 0xff, 0x03}, 65535},
      {"u16_third_byte_too_big", u16, {0xff, 0xff, 0x04}, std::unexpected(E::BadVarint)},
      {"u16_third_byte_continues", u16, {0xff, 0xff, 0x83}, std::unexpected(E::BadVarint)},
      {"u16_truncated", u16, {0xff, 0xff}, std::unexpected(E::UnexpectedEnd)},
      {"u16_empty", u16, {}, std::unexpected(E::UnexpectedEnd)},
      {"u16_long_zero", u16, {0x80, 0x00}, 0},
      {"u32_max", u32, {0xff, 0xff, 0xff, 0xff, 0x0f}, 4294967295u},
      {"u32_fifth_byte_too_big",
       u32,
       {0xff, 0xff, 0xff, 0xff, 0x10},
       std::unexpected(E::BadVarint)},
      {"u32_long_one", u32, {0x81, 0x80, 0x80, 0x80, 0x00}, 1},
      {"u64_max", u64, nines_then(0x01), std::numeric_limits<std::uint64_t>::max()},
      {"u64_tenth_byte_too_big", u64, nines_then(0x02), std::unexpected(E::BadVarint)},
      {"u64_long_zero", u64, {0x80, 0x00}, 0},
      {"u64_trailing_bytes_left", u64, {0x05, 0x07}, 5},
      {"u8_any_byte", u8, {0xff}, 255},
      {"u8_empty", u8, {}, std::unexpected(E::UnexpectedEnd)},
      {"bool_true", boolean, {0x01}, 1},
      {"bool_two", boolean, {0x02}, std::unexpected(E::BadBool)},
      {"bool_empty", boolean, {}, std::unexpected(E::UnexpectedEnd)},
      {"option_absent", option, {0x00}, 0},
      {"option_two", option, {0x02}, std::unexpected(E::BadOption)},
      {"option_varint_looking", option, {0x80, 0x00}, std::unexpected(E::BadOption)},
      {"option_empty", option, {}, std::unexpected(E::UnexpectedEnd)},
      {"index_long_zero", index2, {0x80, 0x00}, 0},
      {"index_long_one", index2, {0x81, 0x80, 0x80, 0x80, 0x00}, 1},
      {"index_out_of_range", index4, {0x04}, std::unexpected(E::Invalid)},
      {"index_last", index4, {0x03}, 3},
      {"index_bad_varint", index4, {0xff, 0xff, 0xff, 0xff, 0x10}, std::unexpected(E::BadVarint)},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    EXPECT_EQ(c.read(r), c.expected) << c.name;
  }
}

TEST(BinaryCodecTest, ZigZag) {
  struct Case {
    std::int32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {2147483647, {0xfe, 0xff, 0xff, 0xff, 0x0f}},
      {-2147483647 - 1, {0xff, 0xff, 0xff, 0xff, 0x0f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.value), c.bytes) << c.value;
    EXPECT_EQ(decode<std::int32_t>(c.bytes), c.value) << c.value;
  }
}

TEST(BinaryCodecTest, FloatsTravelBitForBit) {
  EXPECT_EQ(encode(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  EXPECT_EQ(encode(1.0f), (Bytes{0, 0, 0x80, 0x3f}));
  for (std::uint64_t bits :
       {0x7ff8000000000123ull, 0x7ff0000000000001ull, 0xfff8000000000000ull, 0x7ff0000000000000ull,
        0xfff0000000000000ull, 0x8000000000000000ull, 0x0000000000000001ull}) {
    auto back = decode<double>(encode(std::bit_cast<double>(bits)));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), bits) << std::hex << bits;
  }
  for (std::uint32_t bits : {0x7fc00001u, 0x7f800001u, 0xff800000u, 0x7f800000u, 0x80000000u}) {
    auto back = decode<float>(encode(std::bit_cast<float>(bits)));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), bits) << std::hex << bits;
  }
  EXPECT_EQ(decode<float>(Bytes{0, 0, 0x80}), std::unexpected(BinaryError::UnexpectedEnd));
  EXPECT_EQ(decode<double>(Bytes(7, 0)), std::unexpected(BinaryError::UnexpectedEnd));
}

TEST(BinaryCodecTest, Texts) {
  EXPECT_EQ(encode(std::string()), Bytes{0x00});
  EXPECT_EQ(encode(std::string("abc")), (Bytes{0x03, 0x61, 0x62, 0x63}));
  using E = BinaryError;
  struct Case {
    const char* name;
    Bytes input;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"length_past_end", {0x05, 0x61, 0x62, 0x63}, std::unexpected(E::UnexpectedEnd)},
      {"huge_length", nines_then(0x01), std::unexpected(E::UnexpectedEnd)},
      {"bad_continuation", {0x02, 0xc3, 0x28}, std::unexpected(E::BadUtf8)},
      {"lone_continuation", {0x01, 0x80}, std::unexpected(E::BadUtf8)},
      {"overlong_2", {0x02, 0xc0, 0x80}, std::unexpected(E::BadUtf8)},
      {"overlong_3", {0x03, 0xe0, 0x80, 0x80}, std::unexpected(E::BadUtf8)},
      {"overlong_4", {0x04, 0xf0, 0x80, 0x80, 0x80}, std::unexpected(E::BadUtf8)},
      {"surrogate", {0x03, 0xed, 0xa0, 0x80}, std::unexpected(E::BadUtf8)},
      {"above_max", {0x04, 0xf4, 0x90, 0x80, 0x80}, std::unexpected(E::BadUtf8)},
      {"lead_f5", {0x04, 0xf5, 0x80, 0x80, 0x80}, std::unexpected(E::BadUtf8)},
      {"truncated_sequence", {0x02, 0xe2, 0x82}, std::unexpected(E::BadUtf8)},
      {"bad_after_ascii_run",
       {0x0d, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 0xff},
       std::unexpected(E::BadUtf8)},
      {"euro", {0x03, 0xe2, 0x82, 0xac}, "\xe2\x82\xac"},
      {"below_surrogates", {0x03, 0xed, 0x9f, 0xbf}, "\xed\x9f\xbf"},
      {"above_surrogates", {0x03, 0xee, 0x80, 0x80}, "\xee\x80\x80"},
      {"largest", {0x04, 0xf4, 0x8f, 0xbf, 0xbf}, "\xf4\x8f\xbf\xbf"},
      {"nul_is_text", {0x01, 0x00}, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<std::string>(c.input), c.expected) << c.name;
  }
  // Byte strings take any bytes and share the form of a list of bytes.
  EXPECT_EQ(decode<Bytes>(Bytes{0x02, 0xc3, 0x28}), (Bytes{0xc3, 0x28}));
  EXPECT_EQ(decode<Bytes>(Bytes{0x03, 0x01}), std::unexpected(E::UnexpectedEnd));
}

TEST(BinaryCodecTest, ForgedCountsReserveBoundedStorage) {
  EXPECT_EQ(reserve_for(1ull << 40, 10, 8), 0u);
  EXPECT_EQ(reserve_for(100, 100, 8), 100u);
  EXPECT_EQ(reserve_for(1'000'000, 2'000'000, 32), max_reserve_bytes / 32);
  EXPECT_EQ(reserve_for(5, 4, 1), 0u);

  Writer w;
  write_varint(w, 1ull << 40);
  for (int i = 0; i < 4; ++i) write_u8(w, 0);
  EXPECT_EQ(w.size(), 10u);
  EXPECT_EQ(decode<std::vector<double>>(w.bytes()), std::unexpected(BinaryError::UnexpectedEnd));
  EXPECT_EQ(decode<std::vector<std::string>>(w.bytes()),
            std::unexpected(BinaryError::UnexpectedEnd));
  EXPECT_EQ((decode<std::map<std::string, double>>(w.bytes())),
            std::unexpected(BinaryError::UnexpectedEnd));
}

TEST(BinaryCodecTest, RepeatedKeysAndElementsMerge) {
  Writer w;
  write_varint(w, 3);
  for (auto [k, v] : {std::pair{"a", 1.0}, {"b", 2.0}, {"a", 3.0}}) {
    write_str(w, k);
    write_f64(w, v);
  }
  EXPECT_EQ((decode<std::map<std::string, double>>(w.bytes())),
            (std::map<std::string, double>{{"a", 3.0}, {"b", 2.0}}));

  Writer s;
  write_varint(s, 3);
  for (auto e : {"x", "y", "x"}) write_str(s, e);
  EXPECT_EQ(decode<std::set<std::string>>(s.bytes()), (std::set<std::string>{"x", "y"}));

  // Entries in any order come out ordered, and are written back in ascending byte order.
  const std::set<std::string> set{"b", "ab", "a"};
  EXPECT_EQ(encode(set), (Bytes{3, 1, 'a', 2, 'a', 'b', 1, 'b'}));
}

TEST(BinaryCodecTest, SocketAddresses) {
  const auto v4 = base::SocketAddr::v4({127, 0, 0, 1}, 8080);
  EXPECT_EQ(encode(v4), (Bytes{0x00, 0x7f, 0x00, 0x00, 0x01, 0x90, 0x3f}));
  EXPECT_EQ(decode<base::SocketAddr>(encode(v4)), v4);

  std::array<std::uint8_t, 16> loop{};
  loop[15] = 1;
  Bytes v6_bytes{0x01};
  v6_bytes.insert(v6_bytes.end(), 15, 0x00);
  v6_bytes.insert(v6_bytes.end(), {0x01, 0xbb, 0x03});
  EXPECT_EQ(encode(base::SocketAddr::v6(loop, 443)), v6_bytes);
  // Flow information and scope id do not travel.
  EXPECT_EQ(encode(base::SocketAddr::v6(loop, 443, 7, 9)), v6_bytes);
  EXPECT_EQ(decode<base::SocketAddr>(v6_bytes), base::SocketAddr::v6(loop, 443));

  EXPECT_EQ(decode<base::SocketAddr>(Bytes{0x02}), std::unexpected(BinaryError::Invalid));
  EXPECT_EQ(decode<base::SocketAddr>(Bytes{0x00, 1, 2, 3}),
            std::unexpected(BinaryError::UnexpectedEnd));
  EXPECT_EQ(decode<base::SocketAddr>(Bytes{0x00, 1, 2, 3, 4, 0xff, 0xff, 0x04}),
            std::unexpected(BinaryError::BadVarint));
}

// A record with one of every shape, and an enumeration with data.
enum class Kind : std::uint8_t { Plain, Fancy, Odd };
struct Shape {
  std::string name;
  std::optional<std::uint16_t> size;
  std::vector<std::pair<float, double>> points;
  std::map<std::string, std::int32_t> weights;
  std::set<std::string> tags;
  Kind kind = Kind::Plain;
  std::variant<std::monostate, std::string, base::SocketAddr> via;
  std::array<std::uint8_t, 3> colour{};
  bool operator==(const Shape&) const = default;
};

void write_value(Writer& w, const Shape& s) {
  write_value(w, s.name);
  write_value(w, s.size);
  write_value(w, s.points);
  write_value(w, s.weights);
  write_value(w, s.tags);
  write_index(w, static_cast<std::uint32_t>(s.kind));
  switch (s.via.index()) {
    case 0:
      write_index(w, 0);
      break;
    case 1:
      write_tagged_str(w, 1, std::get<1>(s.via));
      break;
    case 2:
      write_index(w, 2);
      write_socket_addr(w, std::get<2>(s.via));
      break;
  }
  write_value(w, s.colour);
}

Result<void> read_value(Reader& r, Shape& s) {
  if (auto ok = read_value(r, s.name); !ok) return ok;
  if (auto ok = read_value(r, s.size); !ok) return ok;
  if (auto ok = read_value(r, s.points); !ok) return ok;
  if (auto ok = read_value(r, s.weights); !ok) return ok;
  if (auto ok = read_value(r, s.tags); !ok) return ok;
  auto kind = read_index(r, 3);
  if (!kind) return std::unexpected(kind.error());
  s.kind = static_cast<Kind>(*kind);
  auto via = read_index(r, 3);
  if (!via) return std::unexpected(via.error());
  if (*via == 1) {
    auto t = read_str(r);
    if (!t) return std::unexpected(t.error());
    s.via = std::move(*t);
  } else if (*via == 2) {
    auto a = read_socket_addr(r);
    if (!a) return std::unexpected(a.error());
    s.via = *a;
  } else {
    s.via = std::monostate{};
  }
  return read_value(r, s.colour);
}

TEST(BinaryCodecTest, RecordsRoundTripAndFailWhole) {
  const Shape s{"sq",  7,         {{0.5f, -0.0}},     {{"w", -3}},
                {"t"}, Kind::Odd, std::string("hub"), {1, 2, 3}};
  const Bytes bytes = encode(std::vector<Shape>{s, Shape{}});
  EXPECT_EQ(bytes, (Bytes{0x02, 0x02, 's',  'q',  0x01, 0x07, 0x01, 0x00, 0x00, 0x00, 0x3f, 0,
                          0,    0,    0,    0,    0,    0,    0x80, 0x01, 0x01, 'w',  0x05, 0x01,
                          0x01, 't',  0x02, 0x01, 0x03, 'h',  'u',  'b',  1,    2,    3,    0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0,    0,    0}));
  EXPECT_EQ(decode<std::vector<Shape>>(bytes), (std::vector<Shape>{s, Shape{}}));

  // Every cut of the input fails with UnexpectedEnd, never a partial value.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(decode<std::vector<Shape>>(std::span(bytes).first(n)),
              std::unexpected(BinaryError::UnexpectedEnd))
        << n;
  }
  Bytes bad_kind = bytes;
  bad_kind[26] = 0x03;  // the first record's kind
  EXPECT_EQ(decode<std::vector<Shape>>(bad_kind), std::unexpected(BinaryError::Invalid));
}

TEST(BinaryCodecTest, WriterHelpers) {
  Writer w;
  write_tagged_str(w, 3, "ab");
  write_tagged_bytes(w, 1, Bytes{9});
  write_option_tag(w, true);
  write_bool(w, false);
  write_fixed(w, Bytes{4, 5});
  write_seq(w, std::vector<std::uint16_t>{300, 1},
            [](Writer& w2, std::uint16_t v) { write_varint(w2, v); });
  EXPECT_EQ(w.bytes(), (Bytes{3, 2, 'a', 'b', 1, 1, 9, 1, 0, 4, 5, 2, 0xac, 0x02, 0x01}));

  Reader r(w.bytes());
  EXPECT_EQ(read_index(r, 4), 3u);
  EXPECT_EQ(read_str(r), "ab");
  EXPECT_EQ(read_index(r, 2), 1u);
  EXPECT_EQ(read_bytes(r), Bytes{9});
  EXPECT_EQ(read_option_tag(r), true);
  EXPECT_EQ(read_bool(r), false);
  EXPECT_EQ(read_fixed<2>(r), (std::array<std::uint8_t, 2>{4, 5}));
  EXPECT_EQ(read_seq<std::uint16_t>(r, read_varint_u16), (std::vector<std::uint16_t>{300, 1}));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(BinaryCodecTest, FailureTexts) {
  using E = BinaryError;
  EXPECT_EQ(text(E::UnexpectedEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(text(E::BadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(text(E::BadUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(text(E::BadOption), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_EQ(text(E::BufferFull), "The serialize buffer is full");
  EXPECT_FALSE(text(E::BadVarint).empty());
  EXPECT_FALSE(text(E::Invalid).empty());
}

}  // namespace
}  // namespace quillmere::protocol::binary_codec
