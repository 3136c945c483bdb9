#include "quillmere/protocol/registers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/registers_json.hpp"
#include "registers_test_samples.hpp"

namespace quillmere::protocol::registers {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<std::uint8_t> out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(RegisterKey, OrdersByKindThenIdBytes) {
  std::vector<RegisterKey> expected = {
      RegisterKey::screen("a"),
      RegisterKey::screen("b"),
      RegisterKey::of(RegisterKind::ClipboardPolicy),
      RegisterKey::of(RegisterKind::HopSpeed),
      RegisterKey::of(RegisterKind::SystemTransitions),
      RegisterKey::of(RegisterKind::CornerDrift),
      RegisterKey::of(RegisterKind::CornerTilt),
      RegisterKey::of(RegisterKind::PhysicalPortalSize),
      RegisterKey::of(RegisterKind::PhaseTuning),
      RegisterKey::of(RegisterKind::PortalChoice),
      RegisterKey::portal("ab"),
      RegisterKey::portal("abc"),
      RegisterKey::portal("b"),
      RegisterKey::portal("\xC3\xA9"),  // bytes above 0x7F sort after ASCII
      RegisterKey::member("node-1"),
      RegisterKey::of(RegisterKind::MeshHash),
  };
  auto shuffled = expected;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, expected);
}

TEST(PhaseTuning, NormalisesEachFieldOnItsOwn) {
  struct Case {
    const char* name;
    double PhaseTuning::*field;
    double input;
    double expected;
  };
  const Case cases[] = {
      {"NaN min_speed takes the default", &PhaseTuning::min_speed, nan, 500},
      {"min_speed above range", &PhaseTuning::min_speed, 2000, 1500},
      {"min_speed below range", &PhaseTuning::min_speed, 20, 100},
      {"negative min_travel", &PhaseTuning::min_travel, -5, 0},
      {"infinite cancel_grace takes the default", &PhaseTuning::cancel_grace, inf, 50},
      {"-inf lookahead takes the default", &PhaseTuning::lookahead, -inf, 150},
      {"max_distance at its top", &PhaseTuning::max_distance, 600, 600},
      {"recede_max_distance below range", &PhaseTuning::recede_max_distance, 1, 50},
      {"direction_smoothing in range", &PhaseTuning::direction_smoothing, 12.5, 12.5},
  };
  for (const auto& c : cases) {
    PhaseTuning t;
    t.*c.field = c.input;
    auto n = t.normalised();
    EXPECT_EQ(n.*c.field, c.expected) << c.name;
    // The other fields keep their defaults.
    PhaseTuning rest = n;
    rest.*c.field = PhaseTuning{}.*c.field;
    EXPECT_EQ(rest, PhaseTuning{}) << c.name;
  }
  EXPECT_EQ(PhaseTuning{}.normalised(), PhaseTuning{});
}

Register screen_register(std::string key_id, std::string screen_id) {
  ScreenEntry e;
  e.screen = domain::Screen::new_assumed("desk", 40, 40);
  e.screen.id = std::move(screen_id);
  e.active = true;
  e.order = 1;
  return {RegisterKey::screen(std::move(key_id)), RegisterValue::screen(e), {3, "desk"}};
}

Register with(Register r, auto&& change) {
  change(r);
  return r;
}

TEST(Register, IsConsistent) {
  const Register screen = screen_register("s", "s");
  auto portal = [](std::string key, domain::PortalSettings s) {
    return Register{
        RegisterKey::portal(std::move(key)), RegisterValue::portal(std::move(s)), {1, "n"}};
  };
  auto choice = [](domain::PortalChoice c) {
    return Register{RegisterKey::of(RegisterKind::PortalChoice),
                    RegisterValue::portal_choice(std::move(c)),
                    {1, "n"}};
  };
  domain::PortalChoice many;
  for (int i = 0; i < 257; ++i) many.favourites.insert("p" + std::to_string(i));
  domain::PortalChoice empty_key;
  empty_key.portal = "";
  domain::PortalSettings nan_style;
  nan_style.style["speed"] = nan;
  domain::PortalSettings too_many_enabled;
  for (int i = 0; i < 65; ++i) too_many_enabled.enabled_palettes.insert("p" + std::to_string(i));
  PhaseTuning out_of_range;
  out_of_range.min_speed = 2000;
  PhaseTuning with_nan;
  with_nan.lookahead = nan;
  Member m;
  m.node_id = "a";

  struct Case {
    const char* name;
    Register reg;
    bool consistent;
  };
  const Case cases[] = {
      {"screen", screen, true},
      {"screen id differs from key", screen_register("s", "t"), false},
      {"screen order NaN",
       with(screen, [](Register& r) { r.value.get_if<RegisterKind::Screen>()->order = nan; }),
       false},
      {"screen x infinite",
       with(screen, [](Register& r) { r.value.get_if<RegisterKind::Screen>()->screen.x = inf; }),
       false},
      {"screen whose width rounds away far from the origin",
       with(screen,
            [](Register& r) {
              auto& s = r.value.get_if<RegisterKind::Screen>()->screen;
              s.x = 1e308;
              s.y = 1e308;
            }),
       false},
      {"screen of zero width",
       with(screen, [](Register& r) { r.value.get_if<RegisterKind::Screen>()->screen.width = 0; }),
       false},
      {"screen scale factor NaN",
       with(screen,
            [](Register& r) { r.value.get_if<RegisterKind::Screen>()->screen.scale_factor = nan; }),
       false},
      {"screen manual size infinite",
       with(screen,
            [](Register& r) {
              r.value.get_if<RegisterKind::Screen>()->screen.manual_size = domain::SizeMm{inf, 300};
            }),
       false},
      {"screen height NaN",
       with(screen,
            [](Register& r) { r.value.get_if<RegisterKind::Screen>()->screen.height = nan; }),
       false},
      {"screen reported size NaN",
       with(screen,
            [](Register& r) {
              r.value.get_if<RegisterKind::Screen>()->screen.reported_size =
                  domain::SizeMm{500, nan};
            }),
       false},
      {"screen system bounds infinite",
       with(screen,
            [](Register& r) {
              auto& s = r.value.get_if<RegisterKind::Screen>()->screen;
              s.system = domain::SystemDisplay{};
              s.system->bounds.width = -inf;
            }),
       false},
      {"screen with finite system bounds",
       with(screen,
            [](Register& r) {
              r.value.get_if<RegisterKind::Screen>()->screen.system = domain::SystemDisplay{};
            }),
       true},
      {"value kind differs from key",
       Register{
           RegisterKey::of(RegisterKind::CornerTilt), RegisterValue::corner_drift(true), {1, "n"}},
       false},
      {"hop speed",
       Register{RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(500), {1, "n"}},
       true},
      {"hop speed NaN",
       Register{RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(nan), {1, "n"}},
       false},
      {"phase tuning defaults",
       Register{
           RegisterKey::of(RegisterKind::PhaseTuning), RegisterValue::phase_tuning({}), {1, "n"}},
       true},
      {"phase tuning out of range",
       Register{RegisterKey::of(RegisterKind::PhaseTuning),
                RegisterValue::phase_tuning(out_of_range),
                {1, "n"}},
       false},
      {"phase tuning NaN",
       Register{RegisterKey::of(RegisterKind::PhaseTuning),
                RegisterValue::phase_tuning(with_nan),
                {1, "n"}},
       false},
      {"portal choice", choice({}), true},
      {"portal choice with 257 favourites", choice(many), false},
      {"portal choice with an empty key", choice(empty_key), false},
      {"portal settings", portal("spiral", {}), true},
      {"portal key of 64 bytes", portal(std::string(64, 'k'), {}), true},
      {"portal key of 65 bytes", portal(std::string(65, 'k'), {}), false},
      {"empty portal key", portal("", {}), false},
      {"portal settings out of bounds", portal("spiral", too_many_enabled), false},
      {"portal style value NaN", portal("spiral", nan_style), false},
      {"member", Register{RegisterKey::member("a"), RegisterValue::member(m), {1, "n"}}, true},
      {"member of another node",
       Register{RegisterKey::member("b"), RegisterValue::member(m), {1, "n"}}, false},
      {"mesh hash",
       Register{RegisterKey::of(RegisterKind::MeshHash), RegisterValue::mesh_hash("h"), {1, "n"}},
       true},
      {"empty mesh hash",
       Register{RegisterKey::of(RegisterKind::MeshHash), RegisterValue::mesh_hash(""), {1, "n"}},
       false},
      {"mesh hash of 65 bytes",
       Register{RegisterKey::of(RegisterKind::MeshHash),
                RegisterValue::mesh_hash(std::string(65, 'h')),
                {1, "n"}},
       false},
      {"counter one below the ceiling",
       Register{RegisterKey::of(RegisterKind::CornerTilt),
                RegisterValue::corner_tilt(true),
                {registers::version_counter_ceiling - 1, "n"}},
       true},
      {"counter at the ceiling",
       Register{RegisterKey::of(RegisterKind::CornerTilt),
                RegisterValue::corner_tilt(true),
                {registers::version_counter_ceiling, "n"}},
       false},
      {"counter at the maximum",
       Register{RegisterKey::of(RegisterKind::CornerTilt),
                RegisterValue::corner_tilt(true),
                {std::numeric_limits<std::uint64_t>::max(), "n"}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reg.is_consistent(), c.consistent) << c.name;
}

TEST(RegisterPrecedence, OrdersByAdmissionThenRemovalThenVersion) {
  auto member = [](std::optional<Version> admitted, bool removed, Version v) {
    return RegisterPrecedence{std::move(admitted), removed, std::move(v)};
  };
  // Each entry ranks strictly above the one before it.
  const std::vector<RegisterPrecedence> ascending = {
      member(std::nullopt, false, {1, "a"}),     member(std::nullopt, false, {1, "b"}),
      member(std::nullopt, false, {2, "a"}),     member(std::nullopt, true, {1, "a"}),
      member(Version{1, "z"}, false, {99, "z"}), member(Version{1, "z"}, true, {1, "a"}),
      member(Version{2, "a"}, false, {1, "a"}),
  };
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(ascending[i - 1], ascending[i]) << i;
  }

  Member m;
  m.node_id = "a";
  m.admitted = {4, "x"};
  m.removed = true;
  Register reg{RegisterKey::member("a"), RegisterValue::member(m), {9, "y"}};
  EXPECT_EQ(reg.precedence(), member(Version{4, "x"}, true, {9, "y"}));
  Register plain{
      RegisterKey::of(RegisterKind::CornerDrift), RegisterValue::corner_drift(true), {9, "y"}};
  EXPECT_EQ(plain.precedence(), member(std::nullopt, false, {9, "y"}));
}

TEST(RegisterBinary, ByteForm) {
  Register hop{RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(1.0), {300, "n"}};
  EXPECT_EQ(binary_codec::encode(hop),
            bytes({0x02, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0xAC, 0x02, 0x01, 'n'}));
  Register hash{RegisterKey::of(RegisterKind::MeshHash), RegisterValue::mesh_hash("h"), {1, ""}};
  EXPECT_EQ(binary_codec::encode(hash), bytes({0x0B, 0x0B, 0x01, 'h', 0x01, 0x00}));
  EXPECT_EQ(binary_codec::encode(RegisterKey::portal("ab")), bytes({0x09, 0x02, 'a', 'b'}));
  EXPECT_EQ(binary_codec::encode(RegisterKey::of(RegisterKind::CornerTilt)), bytes({0x05}));

  RegisterPrecedence p{Version{2, "a"}, true, {3, "b"}};
  EXPECT_EQ(binary_codec::encode(DigestEntry{RegisterKey::member("a"), p}),
            bytes({0x0A, 0x01, 'a', 0x01, 0x02, 0x01, 'a', 0x01, 0x03, 0x01, 'b'}));
}

TEST(RegisterBinary, RoundTripsEveryKindAndSizeMatchesTheEncoding) {
  test_samples::Gen gen(42);
  for (std::uint32_t kind = 0; kind < register_kind_count; ++kind) {
    for (int i = 0; i < 40; ++i) {
      auto reg = gen.reg(static_cast<RegisterKind>(kind));
      auto encoded = binary_codec::encode(reg);
      EXPECT_EQ(encoded_size(reg), encoded.size()) << name(static_cast<RegisterKind>(kind));
      auto decoded = binary_codec::decode<Register>(encoded);
      ASSERT_TRUE(decoded) << name(static_cast<RegisterKind>(kind));
      EXPECT_EQ(*decoded, reg) << name(static_cast<RegisterKind>(kind));
      // No proper prefix decodes: every field is read, none is optional at the end.
      EXPECT_FALSE(binary_codec::decode<Register>(std::span(encoded).first(encoded.size() - 1)));
    }
  }
}

TEST(RegisterBinary, RefusesOutOfRangeIndexes) {
  EXPECT_EQ(binary_codec::decode<RegisterKey>(bytes({0x0C})).error(),
            binary_codec::BinaryError::Invalid);
  EXPECT_EQ(binary_codec::decode<Register>(bytes({0x02, 0x0C})).error(),
            binary_codec::BinaryError::Invalid);
  // A PortalChoice mode index of 3.
  EXPECT_EQ(binary_codec::decode<RegisterValue>(bytes({0x08, 0x03, 0x01, 'p', 0x00})).error(),
            binary_codec::BinaryError::Invalid);
}

Member scoped_member() {
  Member m;
  m.node_id = "n1";
  m.display_name = "Desk";
  m.fingerprint.fill(7);
  m.addresses = {*base::SocketAddr::parse("[fe80::1%3]:9000"),
                 *base::SocketAddr::parse("10.0.0.2:9000")};
  m.admitted = {1, "n1"};
  return m;
}

TEST(RegisterForms, IPv6ScopeIdSurvivesTheFileButNotTheWire) {
  Register reg{RegisterKey::member("n1"), RegisterValue::member(scoped_member()), {2, "n1"}};
  auto via_file = read_register(*base::json::parse_held(base::json::write_pretty_json(reg)));
  ASSERT_TRUE(via_file) << via_file.error().text();
  EXPECT_EQ(via_file->value.get_if<RegisterKind::Member>()->addresses[0].scope_id(), 3u);
  EXPECT_EQ(*via_file, reg);

  auto via_wire = binary_codec::decode<Register>(binary_codec::encode(reg));
  ASSERT_TRUE(via_wire);
  const auto& addr = via_wire->value.get_if<RegisterKind::Member>()->addresses[0];
  EXPECT_EQ(addr.scope_id(), 0u);
  EXPECT_EQ(addr.to_string(), "[fe80::1]:9000");
}

TEST(RegisterJson, WrittenForm) {
  Register hop{RegisterKey::of(RegisterKind::HopSpeed), RegisterValue::hop_speed(500), {7, "desk"}};
  EXPECT_EQ(base::json::write_pretty_json(hop),
            "{\n"
            "  \"key\": \"HopSpeed\",\n"
            "  \"value\": {\n"
            "    \"HopSpeed\": 500.0\n"
            "  },\n"
            "  \"version\": {\n"
            "    \"counter\": 7,\n"
            "    \"node\": \"desk\"\n"
            "  }\n"
            "}");

  Member m;
  m.node_id = "a";
  m.fingerprint[0] = 255;
  m.admitted = {1, "a"};
  Register member{RegisterKey::member("a"), RegisterValue::member(m), {1, "a"}};
  EXPECT_EQ(
      base::json::write_compact_json(member),
      "{\"key\":{\"Member\":\"a\"},\"value\":{\"Member\":{\"node_id\":\"a\",\"display_name\":\"\","
      "\"fingerprint\":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"
      "\"addresses\":[],\"admitted\":{\"counter\":1,\"node\":\"a\"},\"removed\":false,\"model\":"
      "null,"
      "\"os\":null}},\"version\":{\"counter\":1,\"node\":\"a\"}}");

  Register portal{RegisterKey::portal("spiral"), RegisterValue::portal({}), {1, "a"}};
  EXPECT_EQ(base::json::write_compact_json(portal),
            "{\"key\":{\"Portal\":\"spiral\"},\"value\":{\"Portal\":{\"style\":{},\"palette\":null,"
            "\"random_palettes\":false,\"enabled_palettes\":[],\"palette_edits\":{},\"user_"
            "palettes\":[]}},"
            "\"version\":{\"counter\":1,\"node\":\"a\"}}");
}

TEST(RegisterJson, WrittenRegistersReadBackForEveryKind) {
  test_samples::Gen gen(5);
  for (std::uint32_t kind = 0; kind < register_kind_count; ++kind) {
    for (int i = 0; i < 20; ++i) {
      auto reg = gen.reg(static_cast<RegisterKind>(kind));
      auto held = base::json::parse_held(base::json::write_pretty_json(reg));
      ASSERT_TRUE(held);
      auto read = read_register(*held);
      ASSERT_TRUE(read) << name(static_cast<RegisterKind>(kind)) << ": " << read.error().text();
      EXPECT_EQ(*read, reg) << name(static_cast<RegisterKind>(kind));
    }
  }
}

// A register object with the given key and value texts (and a plain version).
std::string reg_text(std::string_view key, std::string_view value) {
  return "{\"key\":" + std::string(key) + ",\"value\":" + std::string(value) +
         ",\"version\":{\"counter\":1,\"node\":\"n\"}}";
}

std::string fingerprint_text(int n, int value = 1) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i == 0 ? value : 1);
  return s + "]";
}
const std::string fp32 = fingerprint_text(32);

std::string member_object(std::string_view extra_or_replacement) {
  std::string s = "{\"node_id\":\"a\",\"display_name\":\"A\",\"fingerprint\":" + fp32 +
                  ",\"addresses\":[\"10.0.0.1:5\"],\"admitted\":{\"counter\":1,\"node\":\"a\"},"
                  "\"removed\":false";
  s += extra_or_replacement;
  return s + "}";
}

TEST(RegisterJson, ReadShapes) {
  const std::string screen_obj =
      "{\"id\":\"s\",\"node_id\":\"n\",\"x\":0,\"y\":0.5,\"width\":600,\"height\":400,\"size_"
      "source\":\"Assumed\"}";
  const std::string entry =
      "{\"screen\":" + screen_obj + ",\"active\":true,\"saved\":false,\"order\":1}";
  const std::string settings =
      "{\"style\":{},\"random_palettes\":false,\"enabled_palettes\":[],\"palette_edits\":{},\"user_"
      "palettes\":[]";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {"bare kind without id", reg_text("\"HopSpeed\"", "{\"HopSpeed\":500}"), ""},
      {"kind without id mapped to null", reg_text("{\"HopSpeed\":null}", "{\"HopSpeed\":500}"), ""},
      {"kind without id mapped to a value", reg_text("{\"HopSpeed\":1}", "{\"HopSpeed\":500}"),
       "invalid type"},
      {"bare keyed kind", reg_text("\"Screen\"", "{\"Screen\":" + entry + "}"), "newtype variant"},
      {"bare Portal key", reg_text("\"Portal\"", "{\"Portal\":" + settings + "}}"),
       "newtype variant"},
      {"keyed kind with a number id", reg_text("{\"Screen\":5}", "{\"Screen\":" + entry + "}"),
       "a string"},
      {"key object with two members",
       reg_text("{\"HopSpeed\":null,\"CornerTilt\":null}", "{\"HopSpeed\":5}"),
       "map with a single key"},
      {"empty key object", reg_text("{}", "{\"HopSpeed\":5}"), "map with a single key"},
      {"key as a number", reg_text("5", "{\"HopSpeed\":5}"), "string or map"},
      {"unknown kind", reg_text("\"Volume\"", "{\"HopSpeed\":5}"), "unknown variant `Volume`"},
      {"lower-case kind", reg_text("\"hopspeed\"", "{\"HopSpeed\":5}"), "unknown variant"},
      {"value with two members", reg_text("\"HopSpeed\"", "{\"HopSpeed\":5,\"CornerTilt\":true}"),
       "map with a single key"},
      {"bare value", reg_text("\"HopSpeed\"", "\"HopSpeed\""), "newtype variant"},
      {"hop speed null", reg_text("\"HopSpeed\"", "{\"HopSpeed\":null}"), "f64"},
      {"hop speed string", reg_text("\"HopSpeed\"", "{\"HopSpeed\":\"500\"}"), "f64"},
      {"hop speed boolean", reg_text("\"HopSpeed\"", "{\"HopSpeed\":true}"), "f64"},
      {"boolean kind given a number", reg_text("\"CornerTilt\"", "{\"CornerTilt\":1}"),
       "a boolean"},
      {"mesh hash given a number", reg_text("\"MeshHash\"", "{\"MeshHash\":1}"), "a string"},
      {"register as a number", "5", "struct Register"},
      {"register array form", "[\"HopSpeed\",{\"HopSpeed\":1},[1,\"n\"]]", ""},
      {"register array of 2", "[\"HopSpeed\",{\"HopSpeed\":1}]", "struct Register with 3 elements"},
      {"register array of 4", "[\"HopSpeed\",{\"HopSpeed\":1},[1,\"n\"],1]",
       "fewer elements in array"},
      {"missing version", "{\"key\":\"HopSpeed\",\"value\":{\"HopSpeed\":1}}",
       "missing field `version`"},
      {"version twice: the last counts",
       "{\"key\":\"HopSpeed\",\"value\":{\"HopSpeed\":1},\"version\":5,\"version\":{\"counter\":1,"
       "\"node\":\"n\"}}",
       ""},
      {"unknown register member skipped",
       "{\"key\":\"HopSpeed\",\"extra\":[[{}]],\"value\":{\"HopSpeed\":1},\"version\":{\"counter\":"
       "1,\"node\":\"n\"}}",
       ""},
      {"counter negative",
       "{\"key\":\"HopSpeed\",\"value\":{\"HopSpeed\":1},\"version\":{\"counter\":-1,\"node\":"
       "\"n\"}}",
       "u64"},
      {"counter fraction",
       "{\"key\":\"HopSpeed\",\"value\":{\"HopSpeed\":1},\"version\":{\"counter\":1.5,\"node\":"
       "\"n\"}}",
       "u64"},
      {"counter at the largest u64",
       "{\"key\":\"HopSpeed\",\"value\":{\"HopSpeed\":1},\"version\":{\"counter\":"
       "18446744073709551615,\"node\":\"n\"}}",
       ""},
      {"screen", reg_text("{\"Screen\":\"s\"}", "{\"Screen\":" + entry + "}"), ""},
      {"screen x null",
       reg_text("{\"Screen\":\"s\"}",
                "{\"Screen\":{\"screen\":{\"id\":\"s\",\"node_id\":\"n\",\"x\":null,\"y\":0,"
                "\"width\":1,\"height\":1,"
                "\"size_source\":\"Assumed\"},\"active\":true,\"saved\":false,\"order\":1}}"),
       "f64"},
      {"screen of another id reads unchanged",
       reg_text("{\"Screen\":\"other\"}", "{\"Screen\":" + entry + "}"), ""},
      {"screen with a wrong size source",
       reg_text("{\"Screen\":\"s\"}",
                "{\"Screen\":{\"screen\":{\"id\":\"s\",\"node_id\":\"n\",\"x\":0,\"y\":0,\"width\":"
                "1,\"height\":1,"
                "\"size_source\":\"Guessed\"},\"active\":true,\"saved\":false,\"order\":1}}"),
       "unknown variant `Guessed`"},
      {"screen pixel width too large",
       reg_text("{\"Screen\":\"s\"}",
                "{\"Screen\":{\"screen\":{\"id\":\"s\",\"node_id\":\"n\",\"x\":0,\"y\":0,\"width\":"
                "1,\"height\":1,"
                "\"size_source\":\"Assumed\",\"pixel_width\":4294967296},\"active\":true,\"saved\":"
                "false,\"order\":1}}"),
       "u32"},
      {"screen entry as an array of 3",
       reg_text("{\"Screen\":\"s\"}", "{\"Screen\":[" + screen_obj + ",true,false]}"),
       "struct ScreenEntry with 4 elements"},
      {"member", reg_text("{\"Member\":\"a\"}", "{\"Member\":" + member_object("") + "}"), ""},
      {"member with an unknown member",
       reg_text("{\"Member\":\"a\"}", "{\"Member\":" + member_object(",\"x\":1") + "}"), ""},
      {"member model and os null",
       reg_text("{\"Member\":\"a\"}",
                "{\"Member\":" + member_object(",\"model\":null,\"os\":null") + "}"),
       ""},
      {"member fingerprint of 31",
       reg_text("{\"Member\":\"a\"}",
                "{\"Member\":" + member_object(",\"fingerprint\":" + fingerprint_text(31)) + "}"),
       "an array of length 32"},
      {"member fingerprint of 33",
       reg_text("{\"Member\":\"a\"}",
                "{\"Member\":" + member_object(",\"fingerprint\":" + fingerprint_text(33)) + "}"),
       "invalid length 33"},
      {"member fingerprint holding 256",
       reg_text(
           "{\"Member\":\"a\"}",
           "{\"Member\":" + member_object(",\"fingerprint\":" + fingerprint_text(32, 256)) + "}"),
       "u8"},
      {"member address without port",
       reg_text("{\"Member\":\"a\"}",
                "{\"Member\":" + member_object(",\"addresses\":[\"10.0.0.1\"]") + "}"),
       "socket address"},
      {"member as an array of 8",
       reg_text("{\"Member\":\"a\"}", "{\"Member\":[\"a\",\"A\"," + fp32 +
                                          ",[],{\"counter\":1,\"node\":\"a\"},false,null,null]}"),
       ""},
      {"member as an array of 6",
       reg_text("{\"Member\":\"a\"}",
                "{\"Member\":[\"a\",\"A\"," + fp32 + ",[],{\"counter\":1,\"node\":\"a\"},false]}"),
       "struct Member with 8 elements"},
      {"member as an array of 9",
       reg_text("{\"Member\":\"a\"}", "{\"Member\":[\"a\",\"A\"," + fp32 +
                                          ",[],{\"counter\":1,\"node\":\"a\"},false,null,null,1]}"),
       "fewer elements in array"},
      {"portal settings with an unknown member",
       reg_text("{\"Portal\":\"p\"}", "{\"Portal\":" + settings + ",\"q\":0}}"), ""},
      {"portal settings as an array of 7",
       reg_text("{\"Portal\":\"p\"}", "{\"Portal\":[{},null,false,[],{},[],0]}"),
       "fewer elements in array"},
      {"colour of two",
       reg_text("{\"Portal\":\"p\"}",
                "{\"Portal\":{\"style\":{},\"random_palettes\":false,\"enabled_palettes\":[],"
                "\"palette_edits\":{\"P\":{\"c\":[1,2]}},\"user_palettes\":[]}}"),
       "an array of length 3"},
      {"colour of four",
       reg_text("{\"Portal\":\"p\"}",
                "{\"Portal\":{\"style\":{},\"random_palettes\":false,\"enabled_palettes\":[],"
                "\"palette_edits\":{\"P\":{\"c\":[1,2,3,4]}},\"user_palettes\":[]}}"),
       "invalid length 4"},
      {"colour component 256",
       reg_text("{\"Portal\":\"p\"}",
                "{\"Portal\":{\"style\":{},\"random_palettes\":false,\"enabled_palettes\":[],"
                "\"palette_edits\":{\"P\":{\"c\":[1,2,256]}},\"user_palettes\":[]}}"),
       "u8"},
      {"palette edits as an array",
       reg_text("{\"Portal\":\"p\"}",
                "{\"Portal\":{\"style\":{},\"random_palettes\":false,"
                "\"enabled_palettes\":[],\"palette_edits\":[],\"user_palettes\":[]}}"),
       "a map"},
      {"favourites as an object",
       reg_text("\"PortalChoice\"",
                "{\"PortalChoice\":{\"mode\":\"same\",\"portal\":\"p\",\"favourites\":{}}}"),
       "a sequence"},
      {"choice mode in object form",
       reg_text("\"PortalChoice\"",
                "{\"PortalChoice\":{\"mode\":{\"random_all\":null},\"portal\":\"p\",\"favourites\":"
                "[]}}"),
       ""},
      {"unknown choice mode",
       reg_text("\"PortalChoice\"",
                "{\"PortalChoice\":{\"mode\":\"Same\",\"portal\":\"p\",\"favourites\":[]}}"),
       "unknown variant `Same`"},
      {"phase tuning missing a field",
       reg_text("\"PhaseTuning\"", "{\"PhaseTuning\":[500,150,260,60,80,50,500]}"),
       "struct PhaseTuning with 8 elements"},
  };
  for (const auto& c : cases) {
    auto held = base::json::parse_held(c.text);
    ASSERT_TRUE(held) << c.name << ": " << held.error().text();
    auto reg = read_register(*held);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(reg) << c.name << ": " << (reg ? "" : reg.error().text());
    } else {
      ASSERT_FALSE(reg) << c.name;
      EXPECT_NE(reg.error().text().find(c.error), std::string::npos)
          << c.name << ": " << reg.error().text();
    }
  }
}

TEST(RegisterJson, ReadValues) {
  auto read = [](const std::string& text) { return read_register(*base::json::parse_held(text)); };

  auto hop = read(reg_text("{\"HopSpeed\":null}", "{\"HopSpeed\":500}"));
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->key, RegisterKey::of(RegisterKind::HopSpeed));
  EXPECT_EQ(*hop->value.get_if<RegisterKind::HopSpeed>(), 500.0);

  auto twice = read(
      "{\"key\":\"CornerTilt\",\"value\":{\"CornerTilt\":true},\"version\":{\"counter\":1,\"node\":"
      "\"old\"},"
      "\"version\":{\"counter\":9,\"node\":\"new\"}}");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->version, (Version{9, "new"}));

  auto choice = read(reg_text("\"PortalChoice\"",
                              "{\"PortalChoice\":{\"mode\":\"random_favourite\",\"portal\":\"p\","
                              "\"favourites\":[\"b\",\"a\",\"b\"]}}"));
  ASSERT_TRUE(choice);
  const auto& c = *choice->value.get_if<RegisterKind::PortalChoice>();
  EXPECT_EQ(c.mode, domain::PortalChoiceMode::random_favourite);
  EXPECT_EQ(c.favourites, (std::set<std::string>{"a", "b"}));

  auto member =
      read(reg_text("{\"Member\":\"a\"}", "{\"Member\":" + member_object(",\"model\":null") + "}"));
  ASSERT_TRUE(member);
  const auto& m = *member->value.get_if<RegisterKind::Member>();
  EXPECT_FALSE(m.model);
  EXPECT_FALSE(m.os);
  EXPECT_EQ(m.addresses, (std::vector<base::SocketAddr>{*base::SocketAddr::parse("10.0.0.1:5")}));

  // Optional Screen fields absent when missing.
  auto screen = read(reg_text("{\"Screen\":\"s\"}",
                              "{\"Screen\":{\"screen\":{\"id\":\"s\",\"node_id\":\"n\",\"x\":1,"
                              "\"y\":2,\"width\":3,\"height\":4,"
                              "\"size_source\":\"Manual\",\"manual_size\":{\"width\":300,"
                              "\"height\":200}},\"active\":false,\"saved\":true,"
                              "\"order\":2.5}}"));
  ASSERT_TRUE(screen);
  const auto& s = screen->value.get_if<RegisterKind::Screen>()->screen;
  EXPECT_EQ(s.size_source, domain::SizeSource::Manual);
  EXPECT_EQ(s.manual_size, (domain::SizeMm{300, 200}));
  EXPECT_FALSE(s.system);
  EXPECT_FALSE(s.scale_factor);
  EXPECT_FALSE(s.pixel_width);
}

}  // namespace
}  // namespace quillmere::protocol::registers
