#include "quillmere/base/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quillmere/base/json_write.hpp"

namespace jr_test {

namespace json = quillmere::base::json;
namespace record = quillmere::base::record;

enum class SizeSource { Reported, Manual, Assumed };
constexpr auto describe(record::Tag<SizeSource>) {
  return record::enumeration<SizeSource>(record::unit("Reported", SizeSource::Reported),
                                         record::unit("Manual", SizeSource::Manual),
                                         record::unit("Assumed", SizeSource::Assumed));
}

enum class Mode { Same, RandomAll };
constexpr auto describe(record::Tag<Mode>) {
  return record::enumeration<Mode>(record::unit("same", Mode::Same),
                                   record::unit("random_all", Mode::RandomAll));
}

// Externally tagged with and without payload, like a register key.
struct Key {
  int kind = -1;
  std::string id;
  friend bool operator==(const Key&, const Key&) = default;
};
constexpr auto describe(record::Tag<Key>) {
  return record::enumeration_by<Key>([](const Key& k) { return k.kind == 0 ? 0 : 1; },
                                     record::payload<std::string>(
                                         "Screen",
                                         [](Key& k, std::string&& id) {
                                           k.kind = 0;
                                           k.id = std::move(id);
                                         },
                                         [](const Key& k) -> const std::string& { return k.id; }),
                                     record::unit("HopSpeed", [](Key& k) { k.kind = 2; }));
}

struct Version {
  std::uint64_t counter = 0;
  std::string node;
};
constexpr auto describe(record::Tag<Version>) {
  return record::fields<Version>("Version", record::required("counter", &Version::counter),
                                 record::required("node", &Version::node));
}

struct OnDisk {
  std::uint64_t counter = 0;
  std::vector<json::HeldValue> registers;
};
constexpr auto describe(record::Tag<OnDisk>) {
  return record::fields<OnDisk>("OnDisk", record::required("counter", &OnDisk::counter),
                                record::required("registers", &OnDisk::registers));
}

// One field of every common kind.
struct Probe {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
  bool flag = false;
  std::string text;
  std::optional<std::string> maybe = "stale";
  std::vector<std::uint32_t> list;
  std::array<std::uint8_t, 3> colour{};
  std::map<std::string, double> style;
  std::set<std::string> names;
  SizeSource source = SizeSource::Reported;
  Key key;
  quillmere::base::SocketAddr addr;
  std::uint32_t extra = 7;
};
constexpr auto describe(record::Tag<Probe>) {
  return record::fields<Probe>(
      "Probe", record::defaulted("u8", &Probe::u8), record::defaulted("u16", &Probe::u16),
      record::defaulted("u32", &Probe::u32), record::defaulted("u64", &Probe::u64),
      record::defaulted("f64", &Probe::f64), record::defaulted("flag", &Probe::flag),
      record::defaulted("text", &Probe::text), record::optional("maybe", &Probe::maybe),
      record::defaulted("list", &Probe::list), record::defaulted("colour", &Probe::colour),
      record::defaulted("style", &Probe::style), record::defaulted("names", &Probe::names),
      record::defaulted("source", &Probe::source), record::defaulted("key", &Probe::key),
      record::defaulted("addr", &Probe::addr), record::defaulted("extra", &Probe::extra));
}

// Three fields: required, optional, trailing defaulted.
struct Move {
  std::string id;
  std::optional<double> x;
  std::uint32_t times = 1;
};
constexpr auto describe(record::Tag<Move>) {
  return record::fields<Move>("ScreenMove", record::required("id", &Move::id),
                              record::optional("x", &Move::x),
                              record::defaulted("times", &Move::times));
}

struct Hop {
  double hop_speed = 0;
  bool corner_tilt = false;
};
constexpr auto describe(record::Tag<Hop>) {
  return record::fields<Hop>("Hop", record::required("hop_speed", &Hop::hop_speed),
                             record::required("corner_tilt", &Hop::corner_tilt))
      .expecting("struct variant IpcRequest::SetHopSettings")
      .object_only();
}

// The pipe's envelope as far as nesting goes: frame object, request object, held data.
struct Request {
  json::HeldValue data;
  std::string type;
};
constexpr auto describe(record::Tag<Request>) {
  return record::fields<Request>("Request", record::required("data", &Request::data),
                                 record::required("type", &Request::type));
}
struct Frame {
  std::uint64_t id = 0;
  Request request;
};
constexpr auto describe(record::Tag<Frame>) {
  return record::fields<Frame>("Frame", record::required("id", &Frame::id),
                               record::required("request", &Frame::request));
}

// A type with a reader of its own, written once for both paths.
struct Even {
  std::uint64_t v = 0;
};
template <json::Source S>
json::Status read_json(S& s, Even& out) {
  if (auto st = s.read_unsigned(out.v, std::numeric_limits<std::uint64_t>::max(), "u64"); !st)
    return st;
  if (out.v % 2 != 0) return s.fail("odd number");
  return {};
}
struct Pair {
  Even a;
  Even b;
};
constexpr auto describe(record::Tag<Pair>) {
  return record::fields<Pair>("Pair", record::required("a", &Pair::a),
                              record::required("b", &Pair::b));
}

// Signed fields, and unknown keys refused.
struct Strict {
  std::int64_t order = 0;
  std::int8_t small = 0;
};
constexpr auto describe(record::Tag<Strict>) {
  return record::fields<Strict>("Strict", record::defaulted("order", &Strict::order),
                                record::defaulted("small", &Strict::small))
      .deny_unknown_fields();
}

std::string fail_text(std::string_view text) {
  auto r = json::read_text<Probe>(text);
  return r ? "ok" : r.error().text();
}

std::string held_fail_text(std::string_view text, json::HeldRules rules) {
  auto h = json::parse_held(text);
  if (!h) return "parse: " + h.error().text();
  auto r = json::read_held<Probe>(*h, rules);
  return r ? "ok" : r.error().text();
}

std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

struct Case {
  const char* name;
  const char* text;
  const char* expected;
};

// ----- syntax

TEST(JsonReadSyntax, FaultsHaveTheirTextsAndPlaces) {
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n\t\r ", "EOF while parsing a value at line 2 column 3"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing bytes", "{} x", "trailing characters at line 1 column 4"},
      {"second value", "{}{}", "trailing characters at line 1 column 3"},
      {"eof in object", "{\"text\":\"a\"", "EOF while parsing an object at line 1 column 11"},
      {"eof after colon", "{\"text\":", "EOF while parsing a value at line 1 column 8"},
      {"eof in list", "{\"list\":[1", "EOF while parsing a list at line 1 column 10"},
      {"eof in string", "{\"text\":\"ab", "EOF while parsing a string at line 1 column 11"},
      {"missing colon", "{\"text\" \"a\"}", "expected `:` at line 1 column 9"},
      {"bad list separator", "{\"list\":[1 2]}", "expected `,` or `]` at line 1 column 12"},
      {"bad object separator", "{\"u8\":1 \"u16\":2}", "expected `,` or `}` at line 1 column 9"},
      {"misspelt literal", "{\"flag\":tru}", "expected ident at line 1 column 12"},
      {"capital literal", "{\"flag\":True}", "expected value at line 1 column 9"},
      {"eof in literal", "{\"flag\":tr", "EOF while parsing a value at line 1 column 10"},
      {"no value", "{\"u8\":}", "expected value at line 1 column 7"},
      {"plus sign", "{\"u8\":+1}", "expected value at line 1 column 7"},
      {"leading zero", "{\"u8\":01}", "invalid number at line 1 column 8"},
      {"bare minus", "{\"f64\":-}", "invalid number at line 1 column 9"},
      {"point without digit", "{\"f64\":1.}", "invalid number at line 1 column 10"},
      {"exponent without digit", "{\"f64\":1e+}", "invalid number at line 1 column 11"},
      {"eof in number", "{\"f64\":1e", "EOF while parsing a value at line 1 column 9"},
      {"float overflow", "{\"f64\":1e400}", "number out of range at line 1 column 12"},
      {"negative overflow", "{\"f64\":-1.5e309}", "number out of range at line 1 column 15"},
      {"bad escape", "{\"text\":\"\\x\"}", "invalid escape at line 1 column 11"},
      {"short unicode escape", "{\"text\":\"\\u12g4\"}", "invalid escape at line 1 column 14"},
      {"raw tab", "{\"text\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"raw line feed", "{\"text\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lone high surrogate", "{\"text\":\"\\ud800\"}",
       "unexpected end of hex escape at line 1 column 16"},
      {"high then other escape", "{\"text\":\"\\ud800\\n\"}",
       "unexpected end of hex escape at line 1 column 17"},
      {"lone low surrogate", "{\"text\":\"\\uDC00\"}",
       "lone leading surrogate in hex escape at line 1 column 15"},
      {"high then non-low", "{\"text\":\"\\ud800\\u0041\"}",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {"invalid utf-8", "{\"text\":\"a\xFF\"}", "invalid unicode code point at line 1 column 11"},
      {"overlong utf-8", "{\"text\":\"\xC0\xAF\"}",
       "invalid unicode code point at line 1 column 10"},
      {"encoded surrogate", "{\"text\":\"\xED\xA0\x80\"}",
       "invalid unicode code point at line 1 column 10"},
      {"key not a string", "{u8:1}", "key must be a string at line 1 column 2"},
      {"trailing comma in object", "{\"u8\":1,}", "trailing comma at line 1 column 9"},
      {"trailing comma in list", "{\"list\":[1,]}", "trailing comma at line 1 column 12"},
      {"eof after comma", "{\"u8\":1,", "EOF while parsing a value at line 1 column 8"},
      {"place on a later line", "{\n  \"u8\": 1,\n  \"u16\" 2\n}",
       "expected `:` at line 3 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fail_text(c.text), c.expected) << c.name;
  }
}

TEST(JsonReadSyntax, AcceptedForms) {
  auto p = json::read_text<Probe>(
      " \r\n\t{ \"text\" : \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\" } \n ");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");

  // A key written with escapes matches the field it spells; keys are case-sensitive.
  auto k = json::read_text<Probe>(R"({"\u0075\u0038":5,"U8":9})");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->u8, 5);

  // \u0000 is a character like any other.
  auto z = json::read_text<Probe>(R"({"text":"a\u0000b"})");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->text, std::string("a\0b", 3));
}

// ----- numbers

TEST(JsonReadNumbers, HeldClassification) {
  struct NumberCase {
    const char* text;
    json::HeldKind kind;
  };
  const NumberCase cases[] = {
      {"0", json::HeldKind::U64},
      {"18446744073709551615", json::HeldKind::U64},
      {"18446744073709551616", json::HeldKind::F64},
      {"-1", json::HeldKind::I64},
      {"-9223372036854775808", json::HeldKind::I64},
      {"-9223372036854775809", json::HeldKind::F64},
      {"-0", json::HeldKind::F64},
      {"1.0", json::HeldKind::F64},
      {"1e2", json::HeldKind::F64},
  };
  for (const auto& c : cases) {
    auto h = json::parse_held(c.text);
    ASSERT_TRUE(h) << c.text;
    EXPECT_EQ(h->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(*json::parse_held("-9223372036854775808")->as_i64(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::signbit(*json::parse_held("-0")->as_f64()));
  EXPECT_EQ(*json::parse_held("1e-400")->as_f64(), 0.0);
  EXPECT_TRUE(std::signbit(*json::parse_held("-1e-400")->as_f64()));
  EXPECT_EQ(*json::parse_held("4.9406564584124654e-324")->as_f64(), 4.9406564584124654e-324);
  EXPECT_EQ(*json::parse_held("0.30000000000000004")->as_f64(), 0.30000000000000004);
  EXPECT_EQ(json::parse_held("0.0000001e-400000000000")->kind(), json::HeldKind::F64);
  EXPECT_FALSE(json::parse_held("1000e306"));
}

TEST(JsonReadNumbers, FittedToFields) {
  const Case cases[] = {
      {"u8 top", R"({"u8":255})", "ok"},
      {"u8 over", R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"u16 over", R"({"u16":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {"u32 top", R"({"u32":4294967295})", "ok"},
      {"u32 over", R"({"u32":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"u64 top", R"({"u64":18446744073709551615})", "ok"},
      {"u64 beyond 64 bits", R"({"u64":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 27"},
      {"negative", R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"minus zero", R"({"u8":-0})",
       "invalid type: floating point `-0.0`, expected u8 at line 1 column 8"},
      {"whole float", R"({"u32":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {"exponent", R"({"u64":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
      {"string for integer", R"({"u8":"5"})",
       "invalid type: string \"5\", expected u8 at line 1 column 9"},
      {"null for integer", R"({"u8":null})", "invalid type: null, expected u8 at line 1 column 10"},
      {"integer for float", R"({"f64":2})", "ok"},
      {"bool for float", R"({"f64":true})",
       "invalid type: boolean `true`, expected f64 at line 1 column 11"},
      {"number for bool", R"({"flag":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"string for bool", R"({"flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {"list for string", R"({"text":[1]})",
       "invalid type: sequence, expected a string at line 1 column 9"},
      {"map for list", R"({"list":{}})",
       "invalid type: map, expected a sequence at line 1 column 9"},
      {"list for map", R"({"style":[]})",
       "invalid type: sequence, expected a map at line 1 column 10"},
      {"null for map value", R"({"style":{"a":null}})",
       "invalid type: null, expected f64 at line 1 column 18"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fail_text(c.text), c.expected) << c.name;
  }
  EXPECT_EQ(json::read_text<Probe>(R"({"f64":2})")->f64, 2.0);
  EXPECT_EQ(json::read_text<Probe>(R"({"f64":1e-400})")->f64, 0.0);
  EXPECT_EQ(json::read_text<Probe>(R"({"u64":18446744073709551615})")->u64, 18446744073709551615u);
}

TEST(JsonReadNumbers, FoundTexts) {
  EXPECT_EQ(json::found_float(1.0), "floating point `1.0`");
  EXPECT_EQ(json::found_float(-0.0), "floating point `-0.0`");
  EXPECT_EQ(json::found_float(0.1), "floating point `0.1`");
  EXPECT_EQ(json::found_float(1e20), "floating point `1e20`");
  EXPECT_EQ(json::found_float(1.5e-7), "floating point `1.5e-7`");
  EXPECT_EQ(json::found_string("a\"b\\c\n\x01"), "string \"a\\\"b\\\\c\\n\\u{1}\"");
}

// ----- records

TEST(JsonReadRecords, ObjectAndArrayForms) {
  auto obj = json::read_text<Move>(R"({"times":3,"x":1.5,"id":"s"})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->id, "s");
  EXPECT_EQ(obj->x, 1.5);
  EXPECT_EQ(obj->times, 3u);

  // Missing optional is none, missing defaulted keeps its default, null optional is none.
  auto sparse = json::read_text<Move>(R"({"id":"s","unknown":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->x);
  EXPECT_EQ(sparse->times, 1u);

  auto arr = json::read_text<Move>(R"(["s",null,4])");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->x);
  EXPECT_EQ(arr->times, 4u);

  // A trailing defaulted element may be left out.
  auto short_arr = json::read_text<Move>(R"(["s",2])");
  ASSERT_TRUE(short_arr);
  EXPECT_EQ(short_arr->x, 2.0);
  EXPECT_EQ(short_arr->times, 1u);

  // An optional field absent from an object leaves no stale value behind.
  Probe p;
  json::TextReader r("{}");
  ASSERT_TRUE(r.read(p));
  EXPECT_FALSE(p.maybe);
}

TEST(JsonReadRecords, RuleFaults) {
  const Case cases[] = {
      {"missing required", R"({"x":1})", "missing field `id` at line 1 column 7"},
      {"empty object", R"({})", "missing field `id` at line 1 column 2"},
      {"duplicate before its bad value", R"({"id":"a","id":5})",
       "duplicate field `id` at line 1 column 14"},
      {"duplicate optional", R"({"id":"a","x":null,"x":1})",
       "duplicate field `x` at line 1 column 22"},
      {"array too short for optional", R"(["s"])",
       "invalid length 1, expected struct ScreenMove with 3 elements at line 1 column 5"},
      {"empty array", R"([])",
       "invalid length 0, expected struct ScreenMove with 3 elements at line 1 column 2"},
      {"array too long", R"(["s",null,1,2])", "trailing characters at line 1 column 13"},
      {"array trailing comma", R"(["s",null,1,])", "trailing comma at line 1 column 13"},
      {"array trailing comma inside", R"(["s",])", "trailing comma at line 1 column 6"},
      {"not a record", R"("s")",
       "invalid type: string \"s\", expected struct ScreenMove at line 1 column 3"},
      {"null record", R"(null)",
       "invalid type: null, expected struct ScreenMove at line 1 column 4"},
      {"number record", R"(5)",
       "invalid type: integer `5`, expected struct ScreenMove at line 1 column 1"},
      {"wrong field type first", R"({"x":"no"})",
       "invalid type: string \"no\", expected f64 at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<Move>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.name;
  }
}

TEST(JsonReadRecords, StoredTopRecord) {
  auto ok =
      json::read_text<OnDisk>("{\n  \"counter\": 3,\n  \"registers\": [{\"a\": 1}, [], \"x\"]\n}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->counter, 3u);
  ASSERT_EQ(ok->registers.size(), 3u);
  EXPECT_EQ(ok->registers[2], json::HeldValue("x"));

  const Case cases[] = {
      {"array form", R"([1,[]])", "ok"},
      {"array short", R"([1])",
       "invalid length 1, expected struct OnDisk with 2 elements at line 1 column 3"},
      {"top-level list", R"(true)",
       "invalid type: boolean `true`, expected struct OnDisk at line 1 column 4"},
      {"registers not a list", R"({"counter":1,"registers":{}})",
       "invalid type: map, expected a sequence at line 1 column 26"},
      {"missing registers", R"({"counter":1})", "missing field `registers` at line 1 column 13"},
      {"counter twice", R"({"counter":1,"counter":2,"registers":[]})",
       "duplicate field `counter` at line 1 column 22"},
      // Elements are held values: their syntax, strings and nesting are checked in full.
      {"element with a bad string", R"({"counter":1,"registers":[{"k":"\udc00"}]})",
       "lone leading surrogate in hex escape at line 1 column 38"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<OnDisk>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.name;
  }
}

TEST(JsonReadRecords, SignedFieldsAndUnknownKeysRefused) {
  const Case cases[] = {
      {"i64 bottom", R"({"order":-9223372036854775808})", "ok"},
      {"i64 over", R"({"order":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {"float", R"({"order":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
      {"i8 under", R"({"small":-129})",
       "invalid value: integer `-129`, expected i8 at line 1 column 13"},
      {"unknown key", R"({"order":1,"x":1})",
       "unknown field `x`, expected `order` or `small` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<Strict>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.name;
    auto held = json::read_held<Strict>(*json::parse_held(c.text), json::HeldRules::Document);
    EXPECT_EQ(held.has_value(), r.has_value()) << c.name;
  }
  EXPECT_EQ(json::read_text<Strict>(R"({"order":-5})")->order, -5);
  // The writers give back what was read.
  const Strict bottom{std::numeric_limits<std::int64_t>::min(), -128};
  EXPECT_EQ(json::write_compact_json(bottom), R"({"order":-9223372036854775808,"small":-128})");
  EXPECT_EQ(json::read_text<Strict>(json::write_compact_json(bottom))->order, bottom.order);
}

TEST(JsonReadRecords, ObjectOnlyRecordWithItsOwnExpectation) {
  EXPECT_TRUE(json::read_text<Hop>(R"({"hop_speed":2,"corner_tilt":true})"));
  auto arr = json::read_text<Hop>(R"([2,true])");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message,
            "invalid type: sequence, expected struct variant IpcRequest::SetHopSettings");
  auto held = json::read_held<Hop>(*json::parse_held("null"), json::HeldRules::Deferred);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(),
            "invalid type: null, expected struct variant IpcRequest::SetHopSettings");
}

// ----- containers

TEST(JsonReadContainers, ListsArraysMapsSets) {
  auto p = json::read_text<Probe>(
      R"({"list":[1,2,3],"colour":[0,128,255],"style":{"b":1,"a":2,"b":3},"names":["y","x","y"]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->list, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(p->colour, (std::array<std::uint8_t, 3>{0, 128, 255}));
  EXPECT_EQ(p->style, (std::map<std::string, double>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(p->names, (std::set<std::string>{"x", "y"}));

  const Case cases[] = {
      {"colour of two", R"({"colour":[1,2]})",
       "invalid length 2, expected an array of length 3 at line 1 column 15"},
      {"colour of four", R"({"colour":[1,2,3,4]})", "trailing characters at line 1 column 18"},
      {"colour component", R"({"colour":[1,256,3]})",
       "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {"map of wrong kind", R"({"style":"a"})",
       "invalid type: string \"a\", expected a map at line 1 column 12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fail_text(c.text), c.expected) << c.name;
  }
}

TEST(JsonReadNumbers, SinglePrecisionAndPairs) {
  EXPECT_EQ(json::read_text<float>("0.1").value(), 0.1F);
  EXPECT_EQ(json::read_text<float>("3").value(), 3.0F);
  // The largest float's shortest text lies above it as a double and still reads as that float.
  EXPECT_EQ(json::read_text<float>("3.4028235e38").value(), std::numeric_limits<float>::max());
  // Beyond it, single precision holds only an infinity; beyond a double the number is refused.
  constexpr float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(json::read_text<float>("3.4028236e38").value(), inf);
  EXPECT_EQ(json::read_text<float>("-1e39").value(), -inf);
  EXPECT_EQ(json::read_text<float>("1e40").value(), inf);
  EXPECT_EQ(json::read_text<float>("1e400").error().text(),
            "number out of range at line 1 column 5");

  using Pair = std::pair<double, double>;
  EXPECT_EQ(json::read_text<Pair>("[1, 2.5]").value(), (Pair{1, 2.5}));
  EXPECT_EQ(json::read_text<Pair>("[1]").error().text(),
            "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(json::read_text<Pair>("[1,2,3]").error().text(),
            "trailing characters at line 1 column 6");
  EXPECT_EQ(json::read_text<Pair>("{}").error().text(),
            "invalid type: map, expected a tuple of size 2 at line 1 column 1");
}

TEST(JsonReadContainers, SocketAddresses) {
  auto v4 = json::read_text<Probe>(R"({"addr":"192.168.1.2:4000"})");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->addr.to_string(), "192.168.1.2:4000");
  auto v6 = json::read_text<Probe>(R"({"addr":"[fe80::1%3]:9"})");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addr.scope_id(), 3u);
  EXPECT_EQ(fail_text(R"({"addr":"192.168.1.2"})"),
            "invalid socket address syntax at line 1 column 21");
  EXPECT_EQ(fail_text(R"({"addr":5})"),
            "invalid type: integer `5`, expected socket address at line 1 column 9");
}

TEST(JsonReadRecords, CustomReaderServesBothPaths) {
  EXPECT_EQ(json::read_text<Pair>(R"({"a":2,"b":4})")->b.v, 4u);
  EXPECT_EQ(json::read_text<Pair>(R"({"a":2,"b":5})").error().text(),
            "odd number at line 1 column 12");
  auto held = json::read_held<Pair>(*json::parse_held("[2,5]"), json::HeldRules::Deferred);
  EXPECT_EQ(held.error().text(), "odd number");
}

// ----- enumerations

TEST(JsonReadEnumerations, FormsOnBothPaths) {
  struct EnumCase {
    const char* name;
    const char* text;
    const char* streaming;
    const char* deferred;  // held value, Deferred rules
    const char* stored;    // held value, Stored rules
  };
  const EnumCase cases[] = {
      {"string", R"({"source":"Manual"})", "ok", "ok", "ok"},
      {"object with null", R"({"source":{"Manual":null}})", "ok", "ok", "ok"},
      {"object with empty object", R"({"source":{"Manual":{}}})",
       "invalid type: map, expected unit at line 1 column 21", "ok",
       "invalid type: map, expected unit"},
      {"object with a value", R"({"source":{"Manual":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 21",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {"unknown name", R"({"source":"manual"})",
       "unknown variant `manual`, expected one of `Reported`, `Manual`, `Assumed` at line 1 column "
       "18",
       "unknown variant `manual`, expected one of `Reported`, `Manual`, `Assumed`",
       "unknown variant `manual`, expected one of `Reported`, `Manual`, `Assumed`"},
      {"empty object", R"({"source":{}})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {"two keys", R"({"source":{"Manual":null,"Assumed":null}})",
       "expected value at line 1 column 25", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {"number", R"({"source":5})", "expected value at line 1 column 11",
       "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {"array", R"({"source":["Manual"]})", "expected value at line 1 column 11",
       "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected string or map"},
      {"key not a string", R"({"source":{5:null}})", "key must be a string at line 1 column 12",
       "parse: key must be a string at line 1 column 12",
       "parse: key must be a string at line 1 column 12"},
      {"payload variant", R"({"key":{"Screen":"s1"}})", "ok", "ok", "ok"},
      {"payload variant as string", R"({"key":"Screen"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 15",
       "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {"payload of wrong kind", R"({"key":{"Screen":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 18",
       "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {"unit variant with null", R"({"key":{"HopSpeed":null}})", "ok", "ok", "ok"},
      {"two names", R"({"mode":"Same"})", "ok", "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fail_text(c.text), c.streaming) << c.name;
    EXPECT_EQ(held_fail_text(c.text, json::HeldRules::Deferred), c.deferred) << c.name;
    EXPECT_EQ(held_fail_text(c.text, json::HeldRules::Stored), c.stored) << c.name;
    // Enumerations read from a document as from a stored tree.
    EXPECT_EQ(held_fail_text(c.text, json::HeldRules::Document), c.stored) << c.name;
  }
  auto k = json::read_text<Probe>(R"({"key":{"Screen":"s1"}})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, (Key{0, "s1"}));
}

TEST(JsonReadEnumerations, NameLists) {
  const std::string_view one[] = {"Ping"};
  const std::string_view two[] = {"same", "random_all"};
  const std::string_view three[] = {"Ping", "Subscribe", "GetStatus"};
  EXPECT_EQ(json::unknown_variant_text("Pong", one, 1), "unknown variant `Pong`, expected `Ping`");
  EXPECT_EQ(json::unknown_variant_text("x", two, 2),
            "unknown variant `x`, expected `same` or `random_all`");
  EXPECT_EQ(json::unknown_variant_text("Pong", three, 3),
            "unknown variant `Pong`, expected one of `Ping`, `Subscribe`, `GetStatus`");
}

// ----- adjacently tagged sums

struct Ping {};
constexpr auto describe(record::Tag<Ping>) { return record::fields<Ping>("Ping"); }
struct Flag {
  bool on = false;
};
constexpr auto describe(record::Tag<Flag>) {
  return record::fields<Flag>("Flag", record::required("on", &Flag::on)).transparent();
}
using Toy = std::variant<Ping, Flag, Hop>;
constexpr auto describe(record::Tag<Toy>) {
  return record::sum<Toy>(record::adjacently_tagged("Toy"));
}
struct Holder {
  Toy toy;
};
constexpr auto describe(record::Tag<Holder>) {
  return record::fields<Holder>("Holder", record::required("toy", &Holder::toy));
}

// The form itself; the full table of texts is the pipe's (ipc tests).
TEST(JsonReadSums, AdjacentFormsOnBothPaths) {
  struct SumCase {
    const char* name;
    const char* toy;
    const char* streaming;  // read from the text, or "Ping", "Flag true", "Hop 2"
    const char* held;       // the same value held (Deferred) and read
  };
  const SumCase cases[] = {
      {"type only", R"({"type":"Ping"})", "Ping", "Ping"},
      {"data null after", R"({"type":"Ping","data":null})", "Ping", "Ping"},
      {"data first", R"({"data":true,"type":"Flag","x":[1]})", "Flag true", "Flag true"},
      {"type as one-key object", R"({"type":{"Flag":null},"data":true})", "Flag true", "Flag true"},
      {"type as object holding {}", R"({"type":{"Flag":{}},"data":true})",
       "invalid type: map, expected unit at line 1 column 24", "Flag true"},
      {"array", R"(["Hop",{"hop_speed":2,"corner_tilt":true}])", "Hop 2", "Hop 2"},
      {"array with index", R"([1,true])",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9", "Flag true"},
      {"index out of range", R"([3,true])",
       "invalid type: integer `3`, expected variant identifier at line 1 column 9",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"unit with data", R"({"type":"Ping","data":{}})",
       "invalid type: map, expected unit variant Toy::Ping at line 1 column 30",
       "invalid type: map, expected unit variant Toy::Ping"},
      {"missing data", R"({"type":"Flag"})", "missing field `data` at line 1 column 22",
       "missing field `data`"},
      {"missing type", R"({"data":true})", "missing field `type` at line 1 column 20",
       "missing field `type`"},
      {"type twice", R"({"type":"Ping","type":"Ping"})",
       "duplicate field `type` at line 1 column 28", "duplicate field `type`"},
      {"not a sum", R"("Ping")",
       "invalid type: string \"Ping\", expected adjacently tagged enum Toy at line 1 column 13",
       "invalid type: string \"Ping\", expected adjacently tagged enum Toy"},
      {"array of one", R"(["Ping"])",
       "invalid length 1, expected adjacently tagged enum Toy at line 1 column 15",
       "invalid length 1, expected adjacently tagged enum Toy"},
      {"array of three", R"(["Ping",null,1])", "trailing characters at line 1 column 21",
       "invalid length 3, expected 2 elements in sequence"},
      {"struct data as array", R"({"type":"Hop","data":[2,true]})",
       "invalid type: sequence, expected struct variant IpcRequest::SetHopSettings at line 1 "
       "column 29",
       "invalid type: sequence, expected struct variant IpcRequest::SetHopSettings"},
      // A held failure is placed after the tag, or after the closing brace that alone follows.
      {"held data bad, brace follows", R"({"data":1,"type":"Flag"} )",
       "invalid type: integer `1`, expected a boolean at line 1 column 31",
       "invalid type: integer `1`, expected a boolean"},
      {"held data bad, member follows", R"({"data":1,"type":"Flag","x":0})",
       "invalid type: integer `1`, expected a boolean at line 1 column 30",
       "invalid type: integer `1`, expected a boolean"},
  };
  auto describe_toy = [](const Toy& t) -> std::string {
    if (std::holds_alternative<Ping>(t)) return "Ping";
    if (const auto* f = std::get_if<Flag>(&t)) return f->on ? "Flag true" : "Flag false";
    return "Hop " + std::to_string(static_cast<int>(std::get<Hop>(t).hop_speed));
  };
  for (const auto& c : cases) {
    const std::string text = std::string("{\"toy\":") + c.toy + "}";
    auto streamed = json::read_text<Holder>(text);
    EXPECT_EQ(streamed ? describe_toy(streamed->toy) : streamed.error().text(), c.streaming)
        << c.name;
    auto tree = json::parse_held(c.toy);
    ASSERT_TRUE(tree) << c.name;
    auto held = json::read_held<Toy>(*tree, json::HeldRules::Deferred);
    EXPECT_EQ(held ? describe_toy(*held) : held.error().text(), c.held) << c.name;
  }
}

// ----- held values

TEST(JsonReadHeld, TreeKeepsOrderAndDuplicates) {
  auto h = json::parse_held(R"({"b":1,"a":[true,null,"s",-2,0.5],"b":{}})");
  ASSERT_TRUE(h);
  const auto& obj = *h->as_object();
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj[0].key, "b");
  EXPECT_EQ(obj[1].key, "a");
  EXPECT_EQ(obj[2].key, "b");
  EXPECT_EQ(obj[1].value,
            json::HeldValue(json::HeldValue::Array{true, nullptr, "s", std::int64_t{-2}, 0.5}));
  EXPECT_EQ(h->find("b"), &obj[0].value);
}

TEST(JsonReadHeld, DifferencesFromStreaming) {
  struct DiffCase {
    const char* name;
    const char* text;
    const char* streaming;
    const char* deferred;
    const char* stored;
    const char* document;
  };
  const DiffCase cases[] = {
      // A syntax fault anywhere in a held value comes before an earlier field's type fault.
      {"syntax after type fault", R"({"u8":"x","z":[1,}])",
       "invalid type: string \"x\", expected u8 at line 1 column 9",
       "parse: expected value at line 1 column 18", "parse: expected value at line 1 column 18",
       "parse: expected value at line 1 column 18"},
      {"colour of four", R"({"colour":[1,2,3,4]})", "trailing characters at line 1 column 18",
       "invalid length 4, expected 3 elements in sequence",
       "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected fewer elements in array"},
      // Unknown keys: skipped values are checked for syntax only on the streaming path.
      {"bad utf-8 under unknown key", "{\"z\":\"\xFF\"}", "ok",
       "parse: invalid unicode code point at line 1 column 7",
       "parse: invalid unicode code point at line 1 column 7",
       "parse: invalid unicode code point at line 1 column 7"},
      {"lone surrogate under unknown key", R"({"z":"\udc00"})", "ok",
       "parse: lone leading surrogate in hex escape at line 1 column 12",
       "parse: lone leading surrogate in hex escape at line 1 column 12",
       "parse: lone leading surrogate in hex escape at line 1 column 12"},
      {"huge number under unknown key", R"({"z":1e400})", "ok",
       "parse: number out of range at line 1 column 10",
       "parse: number out of range at line 1 column 10",
       "parse: number out of range at line 1 column 10"},
      // Stored trees read keys in byte order with the last of a repeated key.
      {"repeated key", R"({"u8":1,"u8":2})", "duplicate field `u8` at line 1 column 12",
       "duplicate field `u8`", "ok", "duplicate field `u8`"},
      {"first fault by key order", R"({"u8":"x","flag":1})",
       "invalid type: string \"x\", expected u8 at line 1 column 9",
       "invalid type: string \"x\", expected u8", "invalid type: integer `1`, expected a boolean",
       "invalid type: string \"x\", expected u8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fail_text(c.text), c.streaming) << c.name;
    EXPECT_EQ(held_fail_text(c.text, json::HeldRules::Deferred), c.deferred) << c.name;
    EXPECT_EQ(held_fail_text(c.text, json::HeldRules::Stored), c.stored) << c.name;
    EXPECT_EQ(held_fail_text(c.text, json::HeldRules::Document), c.document) << c.name;
  }
  auto stored =
      json::read_held<Probe>(*json::parse_held(R"({"u8":1,"u8":2})"), json::HeldRules::Stored);
  EXPECT_EQ(stored->u8, 2);

  auto one = json::read_held<std::array<std::uint8_t, 1>>(*json::parse_held("[1,2]"),
                                                          json::HeldRules::Deferred);
  EXPECT_EQ(one.error().text(), "invalid length 2, expected 1 element in sequence");
}

TEST(JsonReadHeld, FailuresArePlacedByTheCaller) {
  // The caller puts a held failure where its own text reader stands.
  const std::string text = "{\"data\":{\"u8\":300},\"type\":\"Probe\"}";
  json::TextReader r(text);
  Request req;
  ASSERT_TRUE(r.read(req));
  auto probe = json::read_held<Probe>(req.data, json::HeldRules::Deferred);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().text(), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(r.place(probe.error()).text(),
            "invalid value: integer `300`, expected u8 at line 1 column 34");
}

// ----- nesting

TEST(JsonReadNesting, Limit) {
  EXPECT_TRUE(json::parse_held(nested(127)));
  EXPECT_EQ(json::parse_held(nested(128)).error().text(),
            "recursion limit exceeded at line 1 column 128");

  // Skipped values cost no depth, however deep.
  const std::string deep = "{\"z\":" + nested(100000) + ",\"u8\":1}";
  auto skipped = json::read_text<Probe>(deep);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->u8, 1);
  const std::string deep_objects = "{\"z\":" + std::string(5000, '{') + std::string("\"k\":1") +
                                   std::string(4999, '}') + ",\"a\":[" + std::string(4999, '}');
  EXPECT_FALSE(json::read_text<Probe>(deep_objects));

  // Frame object, request object and held data object use three of the 127 levels.
  auto frame = [](std::size_t levels) {
    return "{\"id\":1,\"request\":{\"data\":{\"x\":" + nested(levels) + "},\"type\":\"Ping\"}}";
  };
  auto accepted = json::read_text<Frame>(frame(124));
  EXPECT_TRUE(accepted) << accepted.error().text();
  auto refused = json::read_text<Frame>(frame(125));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");

  // Bracket mismatches in skipped values are found at every depth.
  EXPECT_EQ(fail_text("{\"z\":[[{\"a\":1]]}"), "expected `,` or `}` at line 1 column 14");
  EXPECT_EQ(fail_text("{\"z\":[{}}"), "expected `,` or `]` at line 1 column 9");
  EXPECT_EQ(fail_text("{\"z\":[1,{\"a\" 1}]}"), "expected `:` at line 1 column 14");
  EXPECT_EQ(fail_text("{\"z\":[1,]}"), "trailing comma at line 1 column 9");
  EXPECT_EQ(fail_text("{\"z\":{\"a\":1,}}"), "trailing comma at line 1 column 13");
  EXPECT_EQ(fail_text("{\"z\":{1:1}}"), "key must be a string at line 1 column 7");
  EXPECT_EQ(fail_text("{\"z\":[[\"\\q\"]]}"), "invalid escape at line 1 column 10");
  EXPECT_EQ(fail_text("{\"z\":[01]}"), "invalid number at line 1 column 8");
  EXPECT_EQ(fail_text("{\"z\":[nul]}"), "expected ident at line 1 column 10");
  EXPECT_EQ(fail_text("{\"z\":[[[1"), "EOF while parsing a list at line 1 column 9");
}

// A stored file may nest 128 levels, counted everywhere, skipped values included; messages keep
// their 127 open containers and skip deeper values.
TEST(JsonReadNesting, StoredFilesCountEveryLevel) {
  const auto stored = json::Nesting::Stored;
  auto skipped = [](std::size_t levels, std::string_view inner = "") {
    return "{\"z\":" + nested(levels, inner) + ",\"u8\":1}";
  };
  // The top object is the first level.
  EXPECT_TRUE(json::read_text<Probe>(skipped(127), stored));
  EXPECT_TRUE(json::read_text<Probe>(skipped(126, "{}"), stored));
  EXPECT_EQ(json::read_text<Probe>(skipped(128), stored).error().text(),
            "recursion limit exceeded at line 1 column 133");
  EXPECT_EQ(json::read_text<Probe>(skipped(127, "{}"), stored).error().text(),
            "recursion limit exceeded at line 1 column 133");
  EXPECT_TRUE(json::read_text<Probe>(skipped(100000)));

  auto held = [](std::size_t levels) { return "{\"type\":\"t\",\"data\":" + nested(levels) + "}"; };
  EXPECT_TRUE(json::read_text<Request>(held(127), stored));
  EXPECT_EQ(json::read_text<Request>(held(128), stored).error().message,
            "recursion limit exceeded");
  EXPECT_TRUE(json::read_text<Request>(held(126)));
  EXPECT_EQ(json::read_text<Request>(held(127)).error().message, "recursion limit exceeded");
}

// A frame from the service nests at most 64 levels, skipped values included.
TEST(JsonReadNesting, FramesNestAtMostSixtyFourLevels) {
  const auto frame = json::Nesting::Frame;
  EXPECT_TRUE(json::parse_held(nested(64), frame));
  EXPECT_EQ(json::parse_held(nested(65), frame).error().message, "recursion limit exceeded");
  EXPECT_TRUE(json::read_text<Probe>("{\"z\":" + nested(63) + "}", frame));
  EXPECT_FALSE(json::read_text<Probe>("{\"z\":" + nested(64) + "}", frame));
}

// What reading one text may hold is bounded by its allowance: the held tree, the lists read from
// text or from a held tree, and texts alike. Three bytes of "[]," become a 40-byte held value or
// a 24-byte list.
TEST(JsonReadAllowance, ReadingStopsBeforeHoldingMoreThanItsAllowance) {
  std::string lists = "[";
  for (int i = 0; i < 100'000; ++i) lists += i ? ",[]" : "[]";
  lists += "]";
  const std::string texts =
      "[\"" + std::string(100'000, 'x') + "\",\"" + std::string(100'000, 'y') + "\"]";
  const std::string too_large = std::string(json::over_allowance_text);

  {
    json::Allowance allowance(1 << 20);
    auto held = json::parse_held(lists, json::Nesting::Message, &allowance);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, too_large);
    EXPECT_EQ(allowance.left(), 0u);
  }
  json::Allowance roomy(64 << 20);
  auto held = json::parse_held(lists, json::Nesting::Message, &roomy);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_LT(roomy.left(), std::size_t(64 << 20) - 100'000 * sizeof(json::HeldValue));
  EXPECT_TRUE(json::parse_held(lists));  // without an allowance nothing is counted

  struct Case {
    const char* name;
    std::function<json::Status(json::Allowance&)> read;
  };
  const std::vector<Case> cases = {
      {"lists from a held tree",
       [&](json::Allowance& a) {
         json::HeldReader r(*held, json::HeldRules::Document, &a);
         std::vector<std::vector<int>> out;
         return r.read(out);
       }},
      {"lists from text",
       [&](json::Allowance& a) {
         json::TextReader r(lists, json::Nesting::Message, &a);
         std::vector<std::vector<int>> out;
         return r.read(out);
       }},
      {"texts",
       [&](json::Allowance& a) {
         json::TextReader r(texts, json::Nesting::Message, &a);
         std::vector<std::string> out;
         return r.read(out);
       }},
      {"a held text",
       [&](json::Allowance& a) {
         json::TextReader r(texts, json::Nesting::Message, &a);
         json::HeldValue out;
         return r.read(out);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Allowance small(150'000);
    auto refused = c.read(small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, too_large);
    json::Allowance enough(8 << 20);
    EXPECT_TRUE(c.read(enough));
  }
}

TEST(JsonReadErrors, TextWithoutPlace) {
  EXPECT_EQ((json::ReadError{"missing field `version`", 0, 0}.text()), "missing field `version`");
  EXPECT_EQ((json::ReadError{"expected value", 2, 5}.text()), "expected value at line 2 column 5");
}

}  // namespace jr_test
