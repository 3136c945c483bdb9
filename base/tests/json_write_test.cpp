#include "quillmere/base/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::base::json {
namespace {

struct F64Case {
  const char* name;
  double value;
  const char* text;
};

TEST(JsonWriteTest, Float64Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  const F64Case cases[] = {
      {"integral", 40.0, "40.0"},
      {"tenth", 0.1, "0.1"},
      {"zero", 0.0, "0.0"},
      {"negative_zero", -0.0, "-0.0"},
      {"negative", -12.5, "-12.5"},
      {"trailing_zeros", 600.0, "600.0"},
      {"exponent_15_plain", 1e15, "1000000000000000.0"},
      {"exponent_16", 1e16, "1e+16"},
      {"exponent_minus_5_plain", 1e-5, "0.00001"},
      {"exponent_minus_6", 1e-6, "1e-6"},
      {"quarter", 0.25, "0.25"},
      {"small_with_digits", 1.5e-7, "1.5e-7"},
      {"mixed", 123456.789, "123456.789"},
      {"seventeen_digits", 1.2345678901234568e17, "1.2345678901234568e+17"},
      {"two_pow_53_plus_one", 9007199254740993.0, "9007199254740992.0"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest_subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"nan", std::nan(""), "null"},
      {"infinity", inf, "null"},
      {"negative_infinity", -inf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact_json(c.value), c.text) << c.name;
  }
}

struct F32Case {
  const char* name;
  float value;
  const char* text;
};

TEST(JsonWriteTest, Float32Forms) {
  const F32Case cases[] = {
      {"tenth_not_widened", 0.1f, "0.1"},
      {"exponent_minus_6_plain", 0.000001f, "0.000001"},
      {"exponent_minus_7", 1e-7f, "1e-7"},
      {"exponent_12_plain", 1e12f, "1000000000000.0"},
      {"exponent_13", 1e13f, "1e+13"},
      {"largest", std::numeric_limits<float>::max(), "3.4028235e+38"},
      {"negative_zero", -0.0f, "-0.0"},
      {"nan", std::nanf(""), "null"},
      {"infinity", std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact_json(c.value), c.text) << c.name;
  }
}

TEST(JsonWriteTest, Integers) {
  EXPECT_EQ(write_compact_json(std::uint64_t{0}), "0");
  EXPECT_EQ(write_compact_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(write_compact_json(std::uint8_t{255}), "255");
  EXPECT_EQ(write_compact_json(std::uint16_t{65535}), "65535");
}

TEST(JsonWriteTest, StringEscaping) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"specials", "a\"b\\c\td\x1f\xc3\xa9/",
       R"("a\"b\\c\td\u001f)"
       "\xc3\xa9"
       R"(/")"},
      {"short_escapes", "\b\f\n\r", R"("\b\f\n\r")"},
      {"nul_and_others", std::string("\0\x01\x7f", 3), "\"\\u0000\\u0001\x7f\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact_json(c.value), c.text) << c.name;
  }
  // Keys are escaped like values.
  JsonWriter w(JsonWriter::Form::Compact);
  w.begin_object();
  w.member("k\"\n", true);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"k\"\n":true})");
}

// Small records shaped like the layout and configuration records.
struct Rect {
  double x, y, width, height;
};
void write_json(JsonWriter& w, const Rect& r) {
  w.begin_object();
  w.member("x", r.x);
  w.member("y", r.y);
  w.member("width", r.width);
  w.member("height", r.height);
  w.end_object();
}

struct Member {
  std::string id, name;
};
void write_json(JsonWriter& w, const Member& m) {
  w.begin_object();
  w.member("id", m.id);
  w.member("name", m.name);
  w.end_object();
}

struct Display {
  Rect bounds;
  std::vector<Member> members;
  bool primary;
};
void write_json(JsonWriter& w, const Display& d) {
  w.begin_object();
  w.member("bounds", d.bounds);
  w.member("members", d.members);
  w.member("primary", d.primary);
  w.end_object();
}

struct Chord {
  std::uint16_t key;
  std::uint32_t modifiers;
};
void write_json(JsonWriter& w, const Chord& c) {
  w.begin_object();
  w.member("key", c.key);
  w.member("modifiers", c.modifiers);
  w.end_object();
}

struct Toggle {
  std::optional<Chord> override_chord;
  std::optional<Chord> effective;
};
void write_json(JsonWriter& w, const Toggle& t) {
  w.begin_object();
  w.member("override_chord", t.override_chord);
  w.member("effective", t.effective);
  w.end_object();
}

struct Top {
  std::optional<Display> system;
  Toggle layout_toggle;
  std::optional<double> scale_factor;
  std::vector<std::uint8_t> fingerprint;
};
void write_json(JsonWriter& w, const Top& t) {
  w.begin_object();
  w.member("system", t.system);
  w.member("layout_toggle", t.layout_toggle);
  w.member("scale_factor", t.scale_factor);
  w.member("fingerprint", t.fingerprint);
  w.end_object();
}

TEST(JsonWriteTest, PrettyGoldenBlocks) {
  const Top top{Display{Rect{0, 0, 1920, 1080}, {}, false},
                Toggle{std::nullopt, Chord{9, 2}},
                std::numeric_limits<double>::infinity(),
                {1, 255}};
  EXPECT_EQ(write_pretty_json(top),
            "{\n"
            "  \"system\": {\n"
            "    \"bounds\": {\n"
            "      \"x\": 0.0,\n"
            "      \"y\": 0.0,\n"
            "      \"width\": 1920.0,\n"
            "      \"height\": 1080.0\n"
            "    },\n"
            "    \"members\": [],\n"
            "    \"primary\": false\n"
            "  },\n"
            "  \"layout_toggle\": {\n"
            "    \"override_chord\": null,\n"
            "    \"effective\": {\n"
            "      \"key\": 9,\n"
            "      \"modifiers\": 2\n"
            "    }\n"
            "  },\n"
            "  \"scale_factor\": null,\n"
            "  \"fingerprint\": [\n"
            "    1,\n"
            "    255\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_compact_json(top),
            R"({"system":{"bounds":{"x":0.0,"y":0.0,"width":1920.0,"height":1080.0},)"
            R"("members":[],"primary":false},"layout_toggle":{"override_chord":null,)"
            R"("effective":{"key":9,"modifiers":2}},"scale_factor":null,"fingerprint":[1,255]})");
}

TEST(JsonWriteTest, PrettyNestingOfArraysAndEmptyContainers) {
  const std::map<std::string, std::vector<std::vector<std::uint32_t>>> v{
      {"b", {{}, {7}}}, {"a", {}}, {"ab", {}}};
  EXPECT_EQ(write_pretty_json(v),
            "{\n"
            "  \"a\": [],\n"
            "  \"ab\": [],\n"
            "  \"b\": [\n"
            "    [],\n"
            "    [\n"
            "      7\n"
            "    ]\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_compact_json(v), R"({"a":[],"ab":[],"b":[[],[7]]})");
  EXPECT_EQ(write_pretty_json(std::vector<double>{}), "[]");
  EXPECT_EQ(write_pretty_json(std::map<std::string, bool>{}), "{}");
}

TEST(JsonWriteTest, SetsPairsAndAddresses) {
  const std::set<std::string> s{"b", "a", "ab"};
  EXPECT_EQ(write_compact_json(s), R"(["a","ab","b"])");
  EXPECT_EQ(write_compact_json(std::pair<double, double>{0.5, 1}), "[0.5,1.0]");
  const std::vector<SocketAddr> addrs{
      SocketAddr::v4({192, 168, 1, 2}, 9000),
      SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5)};
  EXPECT_EQ(write_compact_json(addrs), R"(["192.168.1.2:9000","[::1]:5"])");
}

struct Unit {};
constexpr auto describe(record::Tag<Unit>) { return record::fields<Unit>("Ok"); }
struct Text {
  std::string text;
};
constexpr auto describe(record::Tag<Text>) {
  return record::fields<Text>("Ended", record::required("text", &Text::text)).transparent();
}
struct Pair {
  std::uint64_t a = 0;
  std::optional<std::string> b;
};
constexpr auto describe(record::Tag<Pair>) {
  return record::fields<Pair>("Pair", record::required("a", &Pair::a),
                              record::optional("b", &Pair::b));
}
using Tagged = std::variant<Unit, Text, Pair>;
constexpr auto describe(record::Tag<Tagged>) {
  return record::sum<Tagged>(record::adjacently_tagged("Tagged"));
}

TEST(JsonWriteTest, AdjacentlyTaggedAndTransparentRecords) {
  EXPECT_EQ(write_compact_json(Tagged(Unit{})), R"({"type":"Ok"})");
  EXPECT_EQ(write_compact_json(Tagged(Text{"gone"})), R"({"type":"Ended","data":"gone"})");
  EXPECT_EQ(write_compact_json(Tagged(Pair{1, std::nullopt})),
            R"({"type":"Pair","data":{"a":1,"b":null}})");
  EXPECT_EQ(write_pretty_json(Tagged(Text{"x"})),
            "{\n  \"type\": \"Ended\",\n  \"data\": \"x\"\n}");
  EXPECT_EQ(write_compact_json(Text{"a\"b"}), R"("a\"b")");
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  JsonWriter w(JsonWriter::Form::Compact);
  w.begin_array();
  w.base64_string(std::span<const std::uint8_t>(bytes, 4));
  w.base64_string({});
  w.end_array();
  EXPECT_EQ(w.take(), R"(["AQIDBA==",""])");
}

// The shortest form drops the fraction of a whole number and refuses what JSON cannot carry.
TEST(JsonWriteTest, ShortestFloatsAndRefusedNonFinite) {
  const F64Case cases[] = {
      {"integral", 150.0, "150"},
      {"zero", 0.0, "0"},
      {"negative_zero", -0.0, "-0"},
      {"fraction", 1.5, "1.5"},
      {"exponent_15_plain", 1e15, "1000000000000000"},
      {"exponent_16", 1e16, "1e+16"},
      {"small", 1.5e-7, "1.5e-7"},
  };
  for (const auto& c : cases) {
    JsonWriter w(JsonWriter::Form::Compact, JsonWriter::Floats::Shortest);
    w.f64(c.value);
    EXPECT_FALSE(w.refused()) << c.name;
    EXPECT_EQ(w.take(), c.text) << c.name;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    JsonWriter w(JsonWriter::Form::Compact, JsonWriter::Floats::Shortest);
    w.begin_array();
    w.f64(bad);
    w.end_array();
    EXPECT_TRUE(w.refused());
    w.take();
    EXPECT_FALSE(w.refused());
  }
}

TEST(JsonWriteTest, WriterIsReusableAfterTake) {
  JsonWriter w(JsonWriter::Form::Pretty);
  w.begin_array();
  w.u64(1);
  EXPECT_EQ(w.take(), "[\n  1");
  w.begin_array();
  w.end_array();
  EXPECT_EQ(w.take(), "[]");
}

}  // namespace
}  // namespace quillmere::base::json
