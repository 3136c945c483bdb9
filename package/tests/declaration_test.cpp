#include "quillmere/package/declaration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmere/base/json_read.hpp"
#include "quillmere/package/package.hpp"

namespace quillmere::package {
namespace {

// A declaration as top-level keys with flow-style values, in order.
struct Doc {
  std::vector<std::pair<std::string, std::string>> entries{
      {"name", "Spiral"},
      {"version", "1.0.0"},
      {"interface", "2"},
      {"order", "0"},
      {"style", "[{key: speed, label: Speed, min: 0, max: 10, unit: '%', default: 4}]"},
      {"slots", "[{key: glow, label: Glow}]"},
      {"palettes", "[{name: Default, colors: {glow: [255, 128, 0]}}]"},
      {"optIns", "[]"},
  };

  Doc set(const std::string& key, const std::string& value) const {
    Doc d = *this;
    for (auto& [k, v] : d.entries) {
      if (k == key) {
        v = value;
        return d;
      }
    }
    d.entries.emplace_back(key, value);
    return d;
  }
  Doc without(const std::string& key) const {
    Doc d = *this;
    std::erase_if(d.entries, [&](const auto& e) { return e.first == key; });
    return d;
  }
  std::string text() const {
    std::string out;
    for (const auto& [k, v] : entries) out += k + ": " + v + "\n";
    return out;
  }
};

std::string outcome(const std::string& yaml) {
  const auto read = read_declaration(yaml);
  return read ? "ok" : text(read.error().error);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string sliders(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? ", " : "") +
           fmt::format("{{key: s{}, label: L, min: 0, max: 1, unit: '', default: 0}}", i);
  return out + "]";
}

std::string slider(const std::string& fields) { return "[{" + fields + "}]"; }
const std::string slider_tail = "min: 0, max: 10, unit: '%', default: 4";

TEST(DeclarationReading, TypedReadingTexts) {
  const Doc d;
  struct Case {
    const char* name;
    std::string yaml;
    std::string outcome;
  };
  const std::string all_keys =
      "one of `name`, `version`, `interface`, `order`, `style`, `slots`, `palettes`, `window`, "
      "`flashFrame`, `optIns`, `platforms`";
  const Case cases[] = {
      {"the base", d.text(), "ok"},
      {"minimal lists",
       d.set("style", "[]").set("slots", "[]").set("palettes", "[{name: P, colors: {}}]").text(),
       "ok"},
      {"interface 3", d.set("interface", "3").text(),
       "unsupported interface version 3; this build reads interface 2"},
      {"interface as a float", d.set("interface", "2.0").text(),
       "unsupported interface version 2.0; this build reads interface 2"},
      {"interface -1", d.set("interface", "-1").text(),
       "unsupported interface version -1; this build reads interface 2"},
      {"interface beyond 32 bits", d.set("interface", "4294967298").text(),
       "unsupported interface version 4294967298; this build reads interface 2"},
      {"interface as a string", d.set("interface", "'2'").text(),
       "invalid type: string \"2\", expected u32"},
      {"missing interface", d.without("interface").text(), "missing field `interface`"},
      {"missing name", d.without("name").text(), "missing field `name`"},
      {"unknown key", d.set("colour", "red").text(),
       "unknown field `colour`, expected " + all_keys},
      {"float order", d.set("order", "1.5").text(),
       "invalid type: floating point `1.5`, expected i64"},
      {"negative order", d.set("order", "-7").text(), "ok"},
      {"order beyond 63 bits", d.set("order", "9223372036854775808").text(),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"bad version", d.set("version", "'1.0'").text(),
       "\"1.0\" is not a SemVer version (major.minor.patch)"},
      {"version as a number", d.set("version", "5").text(),
       "invalid type: integer `5`, expected a SemVer version"},
      {"colour above 255", d.set("palettes", "[{name: P, colors: {glow: [256, 0, 0]}}]").text(),
       "invalid value: integer `256`, expected u8"},
      {"colour of two", d.set("palettes", "[{name: P, colors: {glow: [1, 2]}}]").text(),
       "invalid length 2, expected an array of length 3"},
      {"colour of four", d.set("palettes", "[{name: P, colors: {glow: [1, 2, 3, 4]}}]").text(),
       "invalid length 4, expected fewer elements in array"},
      {"colour with a float", d.set("palettes", "[{name: P, colors: {glow: [1.5, 2, 3]}}]").text(),
       "invalid type: floating point `1.5`, expected u8"},
      {"colour as a text", d.set("palettes", "[{name: P, colors: {glow: red}}]").text(),
       "invalid type: string \"red\", expected an array of length 3"},
      {"unknown slider key",
       d.set("style", slider("key: speed, label: S, " + slider_tail + ", step: 1")).text(),
       "unknown field `step`, expected one of `key`, `label`, `min`, `max`, `unit`, `default`"},
      {"slider as a short sequence", d.set("style", "[[speed, Speed, 0, 10, '%']]").text(),
       "invalid length 5, expected struct Slider with 6 elements"},
      {"slider as a sequence", d.set("style", "[[speed, Speed, 0, 10, '%', 4]]").text(), "ok"},
      {"slider as a text", d.set("style", "[speed]").text(),
       "invalid type: string \"speed\", expected struct Slider"},
      {"style as a map", d.set("style", "{}").text(), "invalid type: map, expected a sequence"},
      {"curve names", d.set("window", "{curves: {hold: ease-in, fadeIn: {smooth: ~}}}").text(),
       "ok"},
      {"unknown curve", d.set("window", "{curves: {hold: bounce}}").text(),
       "unknown variant `bounce`, expected one of `linear`, `ease-in`, `ease-out`, `smooth`"},
      {"curve map of two keys", d.set("window", "{curves: {hold: {linear: ~, smooth: ~}}}").text(),
       "invalid value: map, expected map with a single key"},
      {"curve as a number", d.set("window", "{curves: {hold: 5}}").text(),
       "invalid type: integer `5`, expected string or map"},
      {"curve map with a value", d.set("window", "{curves: {hold: {linear: 1}}}").text(),
       "invalid type: integer `1`, expected unit"},
      {"window as a sequence of ten", d.set("window", "[50, 120, 1, 2, 3, 4, 5, 6, 7, 8]").text(),
       "ok"},
      {"window as a short sequence", d.set("window", "[50, 120]").text(),
       "invalid length 2, expected struct Window with 11 elements"},
      {"unknown window key", d.set("window", "{size: 3}").text(),
       "unknown field `size`, expected one of `depth`, `span`, `approachFadeIn`, "
       "`approachFadeOut`, "
       "`fadeIn`, `hold`, `fadeOut`, `cancel`, `recedeFadeIn`, `recedeFade`, `curves`"},
      {"flash frame as a short sequence", d.set("flashFrame", "[2]").text(),
       "invalid length 1, expected struct FlashFrame with 2 elements"},
      {"unknown platform", d.set("platforms", "{linux: {minimum: '6.1'}}").text(),
       "unknown variant `linux`, expected `macos` or `windows`"},
      {"platform as an empty sequence", d.set("platforms", "{windows: []}").text(), "ok"},
      {"bad minimum", d.set("platforms", "{windows: {minimum: '14'}}").text(),
       "\"14\" is not an OS version (two to four numbers, such as 14.0)"},
      {"minimum as a number", d.set("platforms", "{windows: {minimum: 14.0}}").text(),
       "invalid type: floating point `14.0`, expected an OS version"},
      {"unknown platform key", d.set("platforms", "{windows: {maximum: '11.0'}}").text(),
       "unknown field `maximum`, expected `minimum`"},
      {"a second document", d.text() + "---\nname: Other\n",
       "not valid YAML: more than one YAML document at line 9 column 1"},
      {"a sequence", "[Spiral, 1.0.0, 2, 0, [], [], [{name: P, colors: {}}], ~, ~, []]", "ok"},
      {"a sequence of nine", "[Spiral, 1.0.0, 2, 0, [], [], [{name: P, colors: {}}], ~, ~]",
       "invalid length 9, expected struct Declaration with 11 elements"},
      {"a text", "Spiral", "invalid type: string \"Spiral\", expected struct Declaration"},
      {"nothing", "# empty\n", "invalid type: null, expected struct Declaration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.yaml), c.outcome) << c.yaml;
  }
}

TEST(DeclarationRules, EachRuleWithItsText) {
  const Doc d;
  struct Case {
    const char* name;
    std::string yaml;
    std::string outcome;
  };
  const Case cases[] = {
      // 1, 2
      {"sequence form with interface 3",
       "[Spiral, 1.0.0, 3, 0, [], [], [{name: P, colors: {}}], ~, ~, []]",
       "unsupported interface version 3"},
      {"empty name", d.set("name", "''").text(), "name is empty"},
      {"blank name", d.set("name", "' '").text(), "ok"},
      // 3
      {"32 sliders", d.set("style", sliders(32)).text(), "ok"},
      {"33 sliders", d.set("style", sliders(33)).text(),
       "a Portal can declare at most 32 Style sliders"},
      {"17 slots",
       d.set("slots", "[" + repeat("{key: a, label: A}, ", 16) + "{key: a, label: A}]").text(),
       "a Portal can declare at most 16 Colour slots"},
      {"17 palettes",
       d.set("palettes",
             "[" + repeat("{name: P, colors: {glow: [1, 2, 3]}}, ", 16) + "{name: P, colors: {}}]")
           .text(),
       "a Portal can declare at most 16 declared Palettes"},
      // 4 before 5 and 6
      {"a 65-byte key",
       d.set("style", slider("key: " + repeat("k", 65) + ", label: \"\\t\", " + slider_tail))
           .text(),
       "uniform keys can have at most 64 bytes"},
      {"a 65-byte slot key", d.set("slots", "[{key: " + repeat("k", 65) + ", label: G}]").text(),
       "uniform keys can have at most 64 bytes"},
      // 5
      {"a 96-byte label",
       d.set("style", slider("key: speed, label: " + repeat("l", 96) + ", " + slider_tail)).text(),
       "ok"},
      {"a 97-byte label",
       d.set("style", slider("key: speed, label: " + repeat("l", 97) + ", " + slider_tail)).text(),
       "labels can have at most 96 bytes without control characters"},
      {"a label with a tab", d.set("slots", "[{key: glow, label: \"a\\tb\"}]").text(),
       "labels can have at most 96 bytes without control characters"},
      {"a label with U+0085", d.set("slots", "[{key: glow, label: \"a\\u0085b\"}]").text(),
       "labels can have at most 96 bytes without control characters"},
      // 6
      {"a 16-byte unit",
       d.set("style", slider("key: speed, label: S, min: 0, max: 1, unit: " + repeat("u", 16) +
                             ", default: 0"))
           .text(),
       "ok"},
      {"a 17-byte unit",
       d.set("style", slider("key: speed, label: S, min: 0, max: 1, unit: " + repeat("u", 17) +
                             ", default: 0"))
           .text(),
       "units can have at most 16 bytes without control characters"},
      // 7
      {"a 32-character palette name",
       d.set("palettes", "[{name: " + repeat("\xC3\xA9", 32) + ", colors: {glow: [1, 2, 3]}}]")
           .text(),
       "ok"},
      {"a 33-character palette name",
       d.set("palettes", "[{name: " + repeat("\xC3\xA9", 33) + ", colors: {glow: [1, 2, 3]}}]")
           .text(),
       "Palette names must be trimmed and can have at most 32 characters without control "
       "characters"},
      {"a palette name with a leading space",
       d.set("palettes", "[{name: ' P', colors: {glow: [1, 2, 3]}}]").text(),
       "Palette names must be trimmed and can have at most 32 characters without control "
       "characters"},
      {"an empty palette name", d.set("palettes", "[{name: '', colors: {glow: [1, 2, 3]}}]").text(),
       "a Palette has no name"},
      // 8
      {"a key with an underscore",
       d.set("style", slider("key: my_speed, label: S, " + slider_tail)).text(),
       "\"my_speed\" is not a valid key"},
      {"a key starting with a digit", d.set("slots", "[{key: 2d, label: G}]").text(),
       "\"2d\" is not a valid key"},
      {"an empty key", d.set("slots", "[{key: '', label: G}]").text(), "\"\" is not a valid key"},
      {"a shared uniform name",
       d.set("style", slider("key: depth, label: S, " + slider_tail)).text(),
       "\"depth\" is taken by the shared uniforms"},
      {"resolution", d.set("slots", "[{key: resolution, label: G}]").text(),
       "\"resolution\" is taken by the shared uniforms"},
      {"a hop constant is free",
       d.set("style", slider("key: tailIntensity, label: S, " + slider_tail)).text(), "ok"},
      {"a slot keyed like a slider",
       d.set("slots", "[{key: speed, label: G}]")
           .set("palettes", "[{name: P, colors: {speed: [1, 2, 3]}}]")
           .text(),
       "\"speed\" is declared twice"},
      // 9
      {"default at max",
       d.set("style", slider("key: speed, label: S, min: 0, max: 1, unit: '', default: 1")).text(),
       "ok"},
      {"min above max",
       d.set("style", slider("key: speed, label: S, min: 1, max: 0, unit: '', default: 0.5"))
           .text(),
       "Style \"speed\" default must be between min and max"},
      {"default outside",
       d.set("style", slider("key: speed, label: S, min: 0, max: 1, unit: '', default: 2")).text(),
       "Style \"speed\" default must be between min and max"},
      {"a NaN default",
       d.set("style", slider("key: speed, label: S, min: 0, max: 1, unit: '', default: .nan"))
           .text(),
       "Style \"speed\" default must be between min and max"},
      {"a NaN min",
       d.set("style", slider("key: speed, label: S, min: .nan, max: 1, unit: '', default: 0"))
           .text(),
       "Style \"speed\" default must be between min and max"},
      // 10
      {"no palette", d.set("palettes", "[]").text(), "a Portal needs at least one Palette"},
      {"a palette twice",
       d.set("palettes",
             "[{name: P, colors: {glow: [1, 2, 3]}}, {name: P, colors: {glow: [1, 2, 3]}}]")
           .text(),
       "Palette \"P\" is declared twice"},
      {"two missing slots",
       d.set("slots", "[{key: zeta, label: Z}, {key: alpha, label: A}]")
           .set("palettes", "[{name: P, colors: {}}]")
           .text(),
       "Palette \"P\" is missing slot \"alpha\""},
      {"an unknown slot",
       d.set("palettes", "[{name: P, colors: {glow: [1, 2, 3], zz: [1, 2, 3], aa: [1, 2, 3]}}]")
           .text(),
       "Palette \"P\" has unknown slot \"aa\""},
      // 11
      {"an unknown opt-in", d.set("optIns", "[P_LAYERED, P_FOO]").text(),
       "unknown opt-in \"P_FOO\""},
      {"an opt-in twice", d.set("optIns", "[P_OWN_FADE, P_OWN_FADE]").text(),
       "opt-in \"P_OWN_FADE\" is listed twice"},
      {"every opt-in",
       d.set("optIns",
             "[P_LAYERED, P_OWN_FADE, P_OWN_ENDS, P_RECEDING, P_NO_STRETCH, P_OWN_PORTAL]")
           .text(),
       "ok"},
      // 12
      {"no platform", d.set("platforms", "{}").text(),
       "platforms lists no platform; leave it out for every platform"},
      {"an old Windows", d.set("platforms", "{windows: {minimum: '10.0.19045'}}").text(),
       "platforms.windows.minimum 10.0.19045 is older than the app's 10.0.22000"},
      {"Windows 10.0.22000.1", d.set("platforms", "{windows: {minimum: '10.0.22000.1'}}").text(),
       "ok"},
      {"Windows 10.0.22000.0", d.set("platforms", "{windows: {minimum: '10.0.22000.0'}}").text(),
       "ok"},
      {"macOS checked first",
       d.set("platforms", "{windows: {minimum: '10.0.1'}, macos: {minimum: '13.9'}}").text(),
       "platforms.macos.minimum 13.9 is older than the app's 14.0"},
      // 13
      {"depth 0", d.set("window", "{depth: 0}").text(), "window depth must be above 0"},
      {"span infinite", d.set("window", "{span: .inf}").text(), "window span must be above 0"},
      {"hold 0 and fadeOut -0.0", d.set("window", "{hold: 0, fadeOut: -0.0}").text(), "ok"},
      {"a negative phase", d.set("window", "{depth: 3, recedeFadeIn: -1}").text(),
       "window recedeFadeIn must be 0 or more"},
      {"a NaN phase", d.set("window", "{approachFadeIn: .nan}").text(),
       "window approachFadeIn must be 0 or more"},
      {"curve for span", d.set("window", "{curves: {span: linear}}").text(),
       "window curve \"span\" is not a Window phase"},
      {"flash depth 0.5", d.set("flashFrame", "{depth: 0.5}").text(),
       "flashFrame depth must be 1 or more"},
      {"flash depth 1", d.set("flashFrame", "{depth: 1}").text(), "ok"},
      {"flash span NaN", d.set("flashFrame", "{span: .nan}").text(),
       "flashFrame span must be 1 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.yaml), c.outcome) << c.yaml;
  }
}

TEST(DeclarationReading, KeepsWhatWasWrittenAndTheHeaderOfAFailure) {
  const Doc d =
      Doc{}
          .set("version", "1.2.0+build.7")
          .set("window", "{hold: 0, curves: {fadeOut: ease-out}}")
          .set("platforms", "{windows: {minimum: '10.0.22000'}, macos: {minimum: '14.0'}}");
  const auto read = read_declaration(d.text());
  ASSERT_TRUE(read.has_value()) << text(read.error().error);
  EXPECT_EQ(read->version.text, "1.2.0+build.7");
  EXPECT_EQ(read->style.front().default_value, 4.0);
  EXPECT_EQ(read->palettes.front().colors.at("glow"), (domain::Colour{255, 128, 0}));
  ASSERT_TRUE(read->platforms.has_value());
  EXPECT_EQ(read->platforms->begin()->first, TargetPlatform::macos);

  const auto failed =
      read_declaration(Doc{}.set("interface", "3").set("name", "'  Spiral '").text());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().header, (PackageHeader{"  Spiral ", "1.0.0", 3}));

  const auto blank =
      read_declaration(Doc{}.set("name", "'  '").set("version", "x").set("interface", "-2").text());
  EXPECT_EQ(blank.error().header, PackageHeader{});

  const auto not_yaml = read_declaration("name: [Spiral\n");
  EXPECT_EQ(not_yaml.error().error.kind, DeclarationError::Kind::NotYaml);
  EXPECT_EQ(not_yaml.error().header, PackageHeader{});
}

TEST(DeclarationSettings, ValuesInForce) {
  const auto base = read_declaration(Doc{}.text());
  ASSERT_TRUE(base.has_value());
  const domain::Window builtin = base->effective_window();
  EXPECT_EQ(builtin, builtin_window());
  EXPECT_EQ(builtin.depth, 50);
  EXPECT_EQ(builtin.span, 120);
  EXPECT_EQ(builtin.fade_out, 386);
  EXPECT_EQ(builtin.curves.hold, domain::Curve::Linear);
  EXPECT_EQ(builtin.curves.recede_fade, domain::Curve::Smooth);

  const auto overridden =
      read_declaration(Doc{}.set("window", "{hold: 0, curves: {fadeOut: ease-out}}").text());
  domain::Window expected = builtin_window();
  expected.hold = 0;
  expected.curves.fade_out = domain::Curve::EaseOut;
  EXPECT_EQ(overridden->effective_window(), expected);

  EXPECT_EQ(base->effective_flash_frame(), (protocol::portal_messages::FlashFrame{1, 1}));
  const auto flash = read_declaration(Doc{}.set("flashFrame", "{span: 3}").text());
  EXPECT_EQ(flash->effective_flash_frame(), (protocol::portal_messages::FlashFrame{1, 3}));
  const auto no_factors = read_declaration(Doc{}.set("flashFrame", "{depth: ~}").text());
  EXPECT_EQ(no_factors->effective_flash_frame(), (protocol::portal_messages::FlashFrame{1, 1}));

  struct Case {
    const char* name;
    std::map<std::string, double> settings;
    double value;
  };
  const Case cases[] = {{"no setting", {}, 4},
                        {"above max", {{"speed", 12}}, 10},
                        {"below min", {{"speed", -3}}, 0},
                        {"inside", {{"speed", 7.5}}, 7.5},
                        {"NaN", {{"speed", std::nan("")}}, 4},
                        {"infinite", {{"speed", std::numeric_limits<double>::infinity()}}, 4},
                        {"another key", {{"other", 1}}, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base->style_values(c.settings), std::vector<double>{c.value});
  }
  EXPECT_EQ(base->style_units(), std::vector<std::string>{"%"});

  const auto bare = read_declaration(Doc{}
                                         .set("style", "[]")
                                         .set("slots", "[]")
                                         .set("palettes", "[{name: P, colors: {}}]")
                                         .text());
  EXPECT_TRUE(bare->style_values({{"speed", 1}}).empty());
  EXPECT_TRUE(bare->style_units().empty());
  EXPECT_TRUE(bare->palette_colors("P").empty());

  const auto two = read_declaration(
      Doc{}
          .set("palettes",
               "[{name: Dawn, colors: {glow: [1, 2, 3]}}, {name: Dusk, colors: {glow: [4, 5, 6]}}]")
          .text());
  EXPECT_EQ(two->palette_colors(), std::vector<domain::Colour>{(domain::Colour{1, 2, 3})});
  EXPECT_EQ(two->palette_colors("Dusk"), std::vector<domain::Colour>{(domain::Colour{4, 5, 6})});
  EXPECT_EQ(two->palette_colors("Mine"), std::vector<domain::Colour>{(domain::Colour{1, 2, 3})});
}

}  // namespace
}  // namespace quillmere::package
