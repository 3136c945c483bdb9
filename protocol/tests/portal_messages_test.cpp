#include "quillmere/protocol/portal_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quillmere/base/debug_text.hpp"
#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/portal_codec.hpp"

namespace quillmere::protocol::portal_messages {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

domain::Screen full_screen() {
  domain::Screen s = domain::Screen::new_assumed("alpha", 10, 20);
  s.reported_size = domain::SizeMm{520, 290};
  s.size_source = domain::SizeSource::Reported;
  s.pixel_width = 2560;
  s.pixel_height = 1440;
  s.scale_factor = 1.25;
  s.system = domain::SystemDisplay{{0, 0, 2560, 1440}, {{"mon1", "Left\ndesk"}}, true};
  return s;
}

domain::Window window() {
  return domain::Window{
      1,
      2,
      3,
      4,
      5,
      6,
      7,
      8,
      9,
      10,
      domain::Curves{domain::Curve::Linear, domain::Curve::EaseIn, domain::Curve::EaseOut,
                     domain::Curve::Smooth, domain::Curve::Linear, domain::Curve::EaseIn,
                     domain::Curve::EaseOut, domain::Curve::Smooth}};
}

PortalLayer full_layer() {
  PortalLayer l;
  l.attempt = 18446744073709551615u;
  l.screen = full_screen();
  l.incoming = true;
  l.edge = PortalEdge::Right;
  l.edge_range = {0.0, 290.5};
  l.edge_length = 1440;
  l.portal = "ripple";
  l.fell_back = true;
  l.style = {0.25, -3, 1e-7};
  l.colors = {{255, 0, 128}, {1, 2, 3}};
  l.window = window();
  l.flash_frame = FlashFrame{1.5, 0.75};
  l.seed = 0.1F;
  l.time = 1.5;
  l.view = View{domain::Part{0.5, 1, 0.25, 2, domain::Stage::Fading},
                domain::Part{1, 0, 0, 0.125, domain::Stage::Full},
                domain::Motion{100, -2.5, 30, 900, 0.3, 0.016}, 145.25};
  return l;
}

PortalLayer bare_layer() {
  PortalLayer l;
  l.screen = domain::Screen::new_assumed("bravo", 0, 0);
  l.portal = "swirl";
  return l;
}

CrossingStrip strip() { return CrossingStrip{{1, 2, 3, 4}, domain::Edge::Left, 5, 6}; }

std::vector<PortalMessage> samples() {
  return {
      PortalMessage::program({"ripple", 7, {{0x44, 0x58, 0x42, 0x43, 0x00, 0xFF}}, {"px", "ms"}}),
      PortalMessage::program({"empty", 0, {}, {}}),
      PortalMessage::draw({full_layer(), bare_layer()}),
      PortalMessage::draw({}),
      PortalMessage::crossings(
          {strip(), CrossingStrip{{0, 0, 1920, 1080}, domain::Edge::Top, 0, 1}}),
      PortalMessage::crossings({}),
  };
}

// The link form of a message's payload, as the session link's requests carry it.
std::vector<std::uint8_t> link_bytes(const PortalMessage& m) {
  return std::visit([](const auto& payload) { return binary_codec::encode(payload); }, m.value);
}

PortalMessage from_link(const PortalMessage& kind, const std::vector<std::uint8_t>& bytes) {
  return std::visit(
      [&](const auto& payload) {
        using P = std::remove_cvref_t<decltype(payload)>;
        return PortalMessage{binary_codec::decode<P>(bytes).value()};
      },
      kind.value);
}

TEST(PortalMessages, EveryMessageRoundTripsThroughBothForms) {
  for (const auto& m : samples()) {
    const std::string line = portal_line(m);
    SCOPED_TRACE(line);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(read_portal_line(std::string_view(line).substr(0, line.size() - 1)), m);
    EXPECT_EQ(from_link(m, link_bytes(m)), m);
  }
}

TEST(PortalMessages, LineTexts) {
  EXPECT_EQ(portal_line(PortalMessage::draw({})), "{\"Draw\":[]}\n");
  EXPECT_EQ(portal_line(PortalMessage::crossings({strip()})),
            "{\"Crossings\":[{\"display\":{\"x\":1.0,\"y\":2.0,\"width\":3.0,\"height\":4.0},"
            "\"edge\":\"Left\",\"start\":5.0,\"end\":6.0}]}\n");
  EXPECT_EQ(
      portal_line(PortalMessage::program({"k", 2, {{'f', 'o'}}, {"px"}})),
      "{\"Program\":{\"key\":\"k\",\"revision\":2,\"code\":\"Zm8=\",\"style_units\":[\"px\"]}}"
      "\n");
  // A line feed inside a text is escaped, so one line is always one message.
  const std::string layers = portal_line(PortalMessage::draw({full_layer()}));
  EXPECT_NE(layers.find("\"name\":\"Left\\ndesk\""), std::string::npos);
  EXPECT_NE(layers.find("\"edge\":\"Right\""), std::string::npos);
  EXPECT_NE(layers.find("\"edge_range\":[0.0,290.5]"), std::string::npos);
  EXPECT_NE(layers.find("\"colors\":[[255,0,128],[1,2,3]]"), std::string::npos);
  EXPECT_NE(layers.find("\"seed\":0.1,"), std::string::npos);
}

TEST(PortalMessages, GoldenLinkBytes) {
  const std::vector<std::uint8_t> strip_bytes{
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // x 1
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // y 2
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40,  // width 3
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x40,  // height 4
      0x01,                                            // Left
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40,  // start 5
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x40,  // end 6
  };
  EXPECT_EQ(binary_codec::encode(strip()), strip_bytes);

  std::vector<std::uint8_t> window_bytes;
  for (double d : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0}) {
    const auto b = binary_codec::encode(d);
    window_bytes.insert(window_bytes.end(), b.begin(), b.end());
  }
  window_bytes.insert(window_bytes.end(), {0, 1, 2, 3, 0, 1, 2, 3});
  ASSERT_EQ(window_bytes.size(), 88u);
  EXPECT_EQ(window_bytes[8 * 9 + 7], 0x40);  // 10.0 = 0x4024000000000000
  EXPECT_EQ(window_bytes[8 * 9 + 6], 0x24);
  EXPECT_EQ(binary_codec::encode(window()), window_bytes);

  const std::vector<std::uint8_t> part_bytes{
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,  // intensity 0.5
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // rise 1
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x3F,  // cancel 0.25
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // age 2
      0x03,                                            // Fading
  };
  EXPECT_EQ(binary_codec::encode(domain::Part{0.5, 1, 0.25, 2, domain::Stage::Fading}), part_bytes);

  // The two edge enumerations keep their own codes: Right is 1 on a layer, 0 on a strip.
  PortalLayer right = bare_layer();
  right.edge = PortalEdge::Right;
  const auto layer_bytes = binary_codec::encode(right);
  const std::size_t edge_at = 1 + binary_codec::encode(right.screen).size() + 1;
  EXPECT_EQ(layer_bytes[edge_at], 1);
  CrossingStrip right_strip = strip();
  right_strip.edge = domain::Edge::Right;
  EXPECT_EQ(binary_codec::encode(right_strip)[32], 0);
}

TEST(PortalMessages, NonFiniteValues) {
  // In the link form they travel bit for bit.
  PortalLayer l = full_layer();
  l.time = nan;
  l.seed = -std::numeric_limits<float>::infinity();
  const auto back = binary_codec::decode<PortalLayer>(binary_codec::encode(l)).value();
  EXPECT_TRUE(std::isnan(back.time));
  EXPECT_EQ(back.seed, l.seed);

  // In the line an optional one reads back absent; a required one refuses the line.
  PortalLayer optional = full_layer();
  optional.view.anchor = nan;
  optional.view.motion->eta = inf;
  optional.screen.scale_factor = -inf;
  const std::string line = portal_line(PortalMessage::draw({optional}));
  const auto read = read_portal_line(line).value();
  const auto& got = std::get<std::vector<PortalLayer>>(read.value).at(0);
  EXPECT_EQ(got.view.anchor, std::nullopt);
  EXPECT_EQ(got.view.motion->eta, std::nullopt);
  EXPECT_EQ(got.screen.scale_factor, std::nullopt);
  EXPECT_FALSE(read_portal_line(portal_line(PortalMessage::draw({l}))));
}

TEST(PortalMessages, UnwritableFieldNamesTheFirstRequiredNonFiniteNumber) {
  struct Case {
    const char* name;
    void (*spoil)(PortalLayer&);
    std::optional<std::string> field;
  };
  const Case cases[] = {
      {"all finite", [](PortalLayer&) {}, std::nullopt},
      {"optional anchor", [](PortalLayer& l) { l.view.anchor = nan; }, std::nullopt},
      {"optional eta", [](PortalLayer& l) { l.view.motion->eta = inf; }, std::nullopt},
      {"optional scale factor", [](PortalLayer& l) { l.screen.scale_factor = nan; }, std::nullopt},
      {"time", [](PortalLayer& l) { l.time = nan; }, "time"},
      {"seed", [](PortalLayer& l) { l.seed = std::numeric_limits<float>::quiet_NaN(); }, "seed"},
      {"edge range", [](PortalLayer& l) { l.edge_range.second = inf; }, "edge_range.1"},
      {"style", [](PortalLayer& l) { l.style[2] = -inf; }, "style[2]"},
      {"window", [](PortalLayer& l) { l.window.hold = nan; }, "window.hold"},
      {"tail", [](PortalLayer& l) { l.view.tail.rise = nan; }, "view.tail.rise"},
      {"motion", [](PortalLayer& l) { l.view.motion->speed = inf; }, "view.motion.speed"},
      {"screen", [](PortalLayer& l) { l.screen.x = nan; }, "screen.x"},
      {"reported size", [](PortalLayer& l) { l.screen.reported_size->width = nan; },
       "screen.reported_size.width"},
      {"display bounds", [](PortalLayer& l) { l.screen.system->bounds.height = inf; },
       "screen.system.bounds.height"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortalLayer l = full_layer();
    c.spoil(l);
    EXPECT_EQ(unwritable_field(l), c.field);
    // The finder and the reader agree.
    EXPECT_EQ(read_portal_line(portal_line(PortalMessage::draw({l}))).has_value(), !c.field);
  }
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PortalMessages, ReaderAcceptsAndRefuses) {
  const std::string layer_line = [] {
    std::string l = portal_line(PortalMessage::draw({full_layer()}));
    l.pop_back();
    return l;
  }();
  const std::string program_line =
      "{\"Program\":{\"key\":\"k\",\"revision\":1,\"code\":\"Zm8=\","
      "\"style_units\":[]}}";
  const std::string strip_object =
      "{\"display\":{\"x\":0,\"y\":0,\"width\":1920,\"height\":1080},\"edge\":\"Right\","
      "\"start\":10,\"end\":20.5}";
  struct Case {
    std::string name;
    std::string line;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty draw", "{\"Draw\":[]}", true},
      {"empty crossings", "{\"Crossings\":[]}", true},
      {"crossings", "{\"Crossings\":[" + strip_object + "]}", true},
      {"record as an array", "{\"Crossings\":[[[0,0,1920,1080],\"Right\",10,20]]}", true},
      {"array one short", "{\"Crossings\":[[[0,0,1920,1080],\"Right\",10]]}", false},
      {"array one long", "{\"Crossings\":[[[0,0,1920,1080],\"Right\",10,20,30]]}", false},
      {"unknown member skipped",
       "{\"Crossings\":[" +
           replaced(strip_object, "\"start\"", "\"extra\":{\"a\":[1,2]},\"start\"") + "]}",
       true},
      {"unknown member malformed",
       "{\"Crossings\":[" +
           replaced(strip_object, "\"start\"", "\"extra\":{\"a\":[1,2},\"start\"") + "]}",
       false},
      {"member named twice",
       "{\"Crossings\":[" + replaced(strip_object, "\"start\":10", "\"start\":10,\"start\":11") +
           "]}",
       false},
      {"missing member", "{\"Crossings\":[" + replaced(strip_object, ",\"end\":20.5", "") + "]}",
       false},
      {"bare string", "\"Draw\"", false},
      {"empty object", "{}", false},
      {"wrong case", "{\"draw\":[]}", false},
      {"two members", "{\"Draw\":[],\"Crossings\":[]}", false},
      {"other value", "[]", false},
      {"edge as an object", replaced(layer_line, "\"edge\":\"Right\"", "\"edge\":{\"Left\":null}"),
       true},
      {"edge object with a value",
       replaced(layer_line, "\"edge\":\"Right\"", "\"edge\":{\"Left\":0}"), false},
      {"edge in lower case", replaced(layer_line, "\"edge\":\"Right\"", "\"edge\":\"left\""),
       false},
      {"anchor null", replaced(layer_line, "\"anchor\":145.25", "\"anchor\":null"), true},
      {"anchor missing", replaced(layer_line, ",\"anchor\":145.25", ""), true},
      {"eta missing", replaced(layer_line, ",\"eta\":0.016", ""), true},
      {"time null", replaced(layer_line, "\"time\":1.5", "\"time\":null"), false},
      {"time as an integer", replaced(layer_line, "\"time\":1.5", "\"time\":2"), true},
      {"time beyond a double", replaced(layer_line, "\"time\":1.5", "\"time\":1e309"), false},
      {"attempt 1.0", replaced(layer_line, "18446744073709551615", "1.0"), false},
      {"attempt 1e3", replaced(layer_line, "18446744073709551615", "1e3"), false},
      {"attempt -1", replaced(layer_line, "18446744073709551615", "-1"), false},
      {"attempt beyond u64", replaced(layer_line, "18446744073709551615", "18446744073709551616"),
       false},
      {"colour 256", replaced(layer_line, "[255,0,128]", "[256,0,128]"), false},
      {"colour of two", replaced(layer_line, "[255,0,128]", "[255,0]"), false},
      {"edge range of one", replaced(layer_line, "[0.0,290.5]", "[0.0]"), false},
      {"edge range of three", replaced(layer_line, "[0.0,290.5]", "[0.0,1,2]"), false},
      {"seed as an integer", replaced(layer_line, "\"seed\":0.1", "\"seed\":3"), true},
      {"seed beyond a single", replaced(layer_line, "\"seed\":0.1", "\"seed\":1e40"), true},
      {"seed beyond a double", replaced(layer_line, "\"seed\":0.1", "\"seed\":1e400"), false},
      {"pixel width beyond u32",
       replaced(layer_line, "\"pixel_width\":2560", "\"pixel_width\":4294967296"), false},
      {"program", program_line, true},
      {"empty code", replaced(program_line, "\"Zm8=\"", "\"\""), true},
      {"code without padding", replaced(program_line, "\"Zm8=\"", "\"Zm8\""), false},
      {"code with trailing bits", replaced(program_line, "\"Zm8=\"", "\"Zm9=\""), false},
      {"code with a line break", replaced(program_line, "\"Zm8=\"", "\"Zm8=\\nZm8=\""), false},
      {"spaces and tabs after", "{\"Draw\":[]} \t ", true},
      {"text after", "{\"Draw\":[]}x", false},
      {"empty line", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.line);
    const auto read = read_portal_line(c.line);
    EXPECT_EQ(read.has_value(), c.accepted) << (read ? "" : read.error());
  }
}

TEST(PortalMessages, FailureTextsNameWhatWasExpected) {
  EXPECT_EQ(read_portal_line("{\"draw\":[]}").error(),
            "unknown variant `draw`, expected one of `Program`, `Draw`, `Crossings` at line 1 "
            "column 7");
  EXPECT_EQ(read_portal_line("{\"Crossings\":[1]}").error(),
            "invalid type: integer `1`, expected struct CrossingStrip at line 1 column 15");
  EXPECT_NE(read_portal_line("{\"Crossings\":[[1,\"Right\",1,2]]}")
                .error()
                .find("expected struct DesktopRect"),
            std::string::npos);
  EXPECT_NE(read_portal_line("{\"Crossings\":[[[0,0,1,1],\"Right\",10]]}")
                .error()
                .find("struct CrossingStrip with 4 elements"),
            std::string::npos);
}

TEST(PortalMessages, DiagnosticTexts) {
  EXPECT_EQ(base::debug::text(strip()),
            "CrossingStrip { display: DesktopRect { x: 1.0, y: 2.0, width: 3.0, height: 4.0 }, "
            "edge: Left, start: 5.0, end: 6.0 }");
  EXPECT_EQ(base::debug::text(PortalMessage::program({"k", 2, {{1, 2, 3}}, {"px"}})),
            "Program(PortalProgram { key: \"k\", revision: 2, code: <3 bytes>, style_units: "
            "[\"px\"] })");
  EXPECT_EQ(base::debug::text(PortalMessage::draw({})), "Draw([])");
  EXPECT_EQ(
      base::debug::text(View{domain::Part{}, domain::Part{1, 0, 0, 0.5, domain::Stage::Canceling},
                             std::nullopt, nan}),
      "View { tail: Part { intensity: 0.0, rise: 0.0, cancel: 0.0, age: 0.0, stage: None }, "
      "flash: Part { intensity: 1.0, rise: 0.0, cancel: 0.0, age: 0.5, stage: Canceling }, "
      "motion: None, anchor: Some(nan) }");
  EXPECT_EQ(base::debug::text(PortalEdge::Bottom), "Bottom");
  EXPECT_EQ(base::debug::text(full_layer().colors), "[[255, 0, 128], [1, 2, 3]]");
  EXPECT_EQ(base::debug::text(full_layer().edge_range), "(0.0, 290.5)");
}

TEST(WritePortalMessage, WriteOutcomes) {
  static std::size_t calls = 0;
  static std::size_t seen = 0;
  const auto message =
      PortalMessage::program({"ripple", 1, {std::vector<std::uint8_t>(300, 7)}, {}});
  const std::size_t size = portal_line(message).size();

  calls = 0;
  auto nothing = write_portal_message(
      7, message, [](int, std::span<const char> b) -> std::expected<std::size_t, std::error_code> {
        ++calls;
        seen = b.size();
        return 0;
      });
  EXPECT_TRUE(nothing.value().full);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(seen, size);

  auto part = write_portal_message(
      7, message, [](int, std::span<const char> b) -> std::expected<std::size_t, std::error_code> {
        return b.size() - 1;
      });
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error(), make_error_code(PortalWriteErrc::Partial));
  EXPECT_EQ(part.error().message(), "partial portal message");

  auto failed = write_portal_message(
      7, message, [](int, std::span<const char>) -> std::expected<std::size_t, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
      });
  EXPECT_EQ(failed.error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace quillmere::protocol::portal_messages
