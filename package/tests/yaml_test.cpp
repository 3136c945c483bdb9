#include "yaml.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace quillmere::package {
namespace {

using base::json::HeldKind;
using base::json::HeldValue;

HeldValue only_value(const std::string& text) {
  const auto tree = parse_yaml("v: " + text);
  EXPECT_TRUE(tree.has_value()) << text << ": " << (tree ? "" : tree.error());
  if (!tree) return {};
  return *tree->find("v");
}

TEST(ParseYaml, ScalarsAreTypedByTheCoreSchema) {
  struct Case {
    const char* text;
    HeldValue value;
  };
  const Case cases[] = {
      {"5", HeldValue(std::uint64_t{5})},
      {"+5", HeldValue(std::uint64_t{5})},
      {"007", HeldValue(std::uint64_t{7})},
      {"-3", HeldValue(std::int64_t{-3})},
      {"-0", HeldValue(std::uint64_t{0})},
      {"-9223372036854775808", HeldValue(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551615", HeldValue(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", HeldValue(18446744073709551616.0)},
      {"0x1F", HeldValue(std::uint64_t{31})},
      {"0o17", HeldValue(std::uint64_t{15})},
      {"2.0", HeldValue(2.0)},
      {"-.5", HeldValue(-0.5)},
      {"1e3", HeldValue(1000.0)},
      {"1e999", HeldValue(std::numeric_limits<double>::infinity())},
      {"-.inf", HeldValue(-std::numeric_limits<double>::infinity())},
      {"true", HeldValue(true)},
      {"False", HeldValue(false)},
      {"~", HeldValue()},
      {"null", HeldValue()},
      {"", HeldValue()},
      {"'5'", HeldValue("5")},
      {"\"true\"", HeldValue("true")},
      {"!!str 5", HeldValue("5")},
      {"!!float 2", HeldValue(2.0)},
      {"yes", HeldValue("yes")},
      {"0x", HeldValue("0x")},
      {"1.2.3", HeldValue("1.2.3")},
      {"nan", HeldValue("nan")},
      {"\"\\u00e9\"", HeldValue("\xC3\xA9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(only_value(c.text), c.value);
  }
  EXPECT_TRUE(std::isnan(*only_value(".nan").as_f64()));
}

TEST(ParseYaml, MappingsKeepDocumentOrderAndAliasesCopyTheirAnchor) {
  const auto tree = parse_yaml("b: 1\na: &x [1, {k: v}]\nc: *x\n2: two\n");
  ASSERT_TRUE(tree.has_value()) << tree.error();
  const auto& obj = *tree->as_object();
  ASSERT_EQ(obj.size(), 4u);
  EXPECT_EQ(obj[0].key, "b");
  EXPECT_EQ(obj[1].key, "a");
  EXPECT_EQ(obj[3].key, "2");
  EXPECT_EQ(obj[2].value, obj[1].value);
  EXPECT_EQ(*parse_yaml("# only a comment\n"), HeldValue());
}

TEST(ParseYaml, RefusesWithThePlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"second document", "a: 1\n---\nb: 2\n", "more than one YAML document at line 2 column 1"},
      {"second empty document", "a: 1\n---\n", "more than one YAML document at line 2 column 1"},
      {"repeated key", "a: 1\na: 2\n", "the key \"a\" is repeated at line 2 column 1"},
      {"sequence as key", "? [1]\n: 2\n",
       "mapping keys must be scalars other than null at line 1 column 3"},
      {"null key", "~: 2\n", "mapping keys must be scalars other than null at line 1 column 1"},
      {"custom tag", "a: !thing 2\n", "the tag !thing is not supported at line 1 column 4"},
      {"tag that does not fit", "a: !!int x\n",
       "\"x\" does not fit the tag tag:yaml.org,2002:int at line 1 column 4"},
      {"alias inside its anchor", "a: &x [*x]\n",
       "an alias of a node that is not complete at line 1 column 8"},
      {"undefined alias", "a: *y\n", "the referenced anchor is not defined at line 1 column 4"},
      {"syntax", "a: [1, 2\n", "end of sequence flow not found at line 2 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = parse_yaml(c.text);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), c.error);
  }
}

// Outside input: neither deep nesting nor expanding aliases may exhaust the stack or memory.
TEST(ParseYaml, BoundsNestingAndExpansion) {
  const auto started = std::chrono::steady_clock::now();

  std::string maps;
  for (int i = 0; i < 100000; ++i) maps += "{a: ";
  EXPECT_EQ(parse_yaml(maps + "x" + std::string(100000, '}')).error(),
            "nesting deeper than 64 levels at line 1 column 257");
  const std::string seqs = std::string(200000, '[') + "x" + std::string(200000, ']');
  EXPECT_EQ(parse_yaml(seqs).error(), "nesting deeper than 64 levels at line 1 column 65");
  EXPECT_FALSE(parse_yaml(std::string(200000, '[')).has_value());

  std::string block;
  for (int i = 0; i < 200; ++i) block += std::string(static_cast<std::size_t>(i) * 2, ' ') + "a:\n";
  EXPECT_EQ(parse_yaml(block).error().substr(0, 29), "nesting deeper than 64 levels");

  std::string dashes;
  for (int i = 0; i < 5000; ++i) dashes += "- ";
  EXPECT_EQ(parse_yaml(dashes + "x\n").error().substr(0, 29), "nesting deeper than 64 levels");

  EXPECT_TRUE(parse_yaml(std::string(64, '[') + std::string(64, ']')).has_value());

  // Nine levels of ten aliases each would expand to a billion values.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  const std::string expands =
      "the document expands to more than 65536 values or 2097152 bytes of text";
  EXPECT_EQ(parse_yaml(laughs).error().substr(0, expands.size()), expands);

  // One long text repeated through aliases.
  std::string texts = "s: &s " + std::string(100000, 'x') + "\nl: [";
  for (int k = 0; k < 30; ++k) texts += k ? ", *s" : "*s";
  texts += "]\n";
  EXPECT_EQ(parse_yaml(texts).error().substr(0, expands.size()), expands);

  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(NumberText, AsYamlWritesThem) {
  EXPECT_EQ(number_text(HeldValue(std::uint64_t{3})), "3");
  EXPECT_EQ(number_text(HeldValue(std::int64_t{-1})), "-1");
  EXPECT_EQ(number_text(HeldValue(2.0)), "2.0");
  EXPECT_EQ(number_text(HeldValue(2.5)), "2.5");
  EXPECT_EQ(number_text(HeldValue(1e300)), "1e+300");
  EXPECT_EQ(number_text(HeldValue(std::numeric_limits<double>::infinity())), ".inf");
  EXPECT_EQ(number_text(HeldValue(std::numeric_limits<double>::quiet_NaN())), ".nan");
}

}  // namespace
}  // namespace quillmere::package
