// Tests of the kit's JSON forms: reading leniently, refusing what is malformed, writing back.

#include "quillmere/configurator_kit/json_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/layout_records.hpp"
#include "quillmere/configurator_kit/network_records.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {
namespace {

using json_forms::read_text;
using json_forms::write_text;

template <class T>
T read_ok(std::string_view text) {
  auto r = read_text<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  EXPECT_TRUE(r && r->has_value()) << text;
  return r && *r ? **r : T{};
}

template <class T>
std::string write_ok(const T& value) {
  auto w = write_text<T>(value);
  EXPECT_TRUE(w.has_value());
  return w ? *w : std::string();
}

// One text per case that the read must refuse.
struct Refused {
  const char* name;
  const char* text;
};

template <class T, std::size_t N>
void expect_all_refused(const Refused (&cases)[N]) {
  for (const auto& c : cases) {
    EXPECT_FALSE(read_text<T>(c.text).has_value()) << c.name << ": " << c.text;
  }
}

// ---- the wire records

TEST(WireJson, TopologyKeysMatchExactlyAndUnknownKeysAreSkipped) {
  auto t = read_ok<ConfiguratorTopology>(R"({"revision":3,"screens":[],"more":{"a":[1,{"b":2}]}})");
  EXPECT_EQ(t.revision, 3u);
  ASSERT_TRUE(t.screens.has_value());
  EXPECT_EQ(t.screens.size(), 0u);

  auto capital = read_ok<ConfiguratorTopology>(R"({"Revision":3})");
  EXPECT_EQ(capital.revision, 0u);
  EXPECT_FALSE(capital.screens.has_value());

  auto largest = read_ok<ConfiguratorTopology>(R"({"revision":18446744073709551615})");
  EXPECT_EQ(largest.revision, std::numeric_limits<std::uint64_t>::max());

  EXPECT_FALSE(*read_text<ConfiguratorTopology>("null"));  // null gives no record
}

TEST(WireJson, RefusedValues) {
  const Refused topology[] = {
      {"revision_as_string", R"({"revision":"3"})"},
      {"revision_with_fraction", R"({"revision":3.0})"},
      {"revision_with_exponent", R"({"revision":3e0})"},
      {"revision_past_u64", R"({"revision":18446744073709551616})"},
      {"array_form", R"([3,[]])"},
      {"screens_not_a_list", R"({"screens":{}})"},
      {"null_x", R"({"screens":[{"screen":{"x":null},"active":true}]})"},
      {"fractional_pixel_width", R"({"screens":[{"screen":{"pixel_width":1920.5}}]})"},
      {"unknown_size_source", R"({"screens":[{"screen":{"size_source":"Guessed"}}]})"},
  };
  expect_all_refused<ConfiguratorTopology>(topology);

  const Refused members[] = {
      {"null_online", R"([{"online":null}])"},
      {"text_as_number", R"([{"node_id":5}])"},
      {"flag_as_object", R"([{"this_node":{}}])"},
  };
  expect_all_refused<SharedList<MemberStatus>>(members);
  expect_all_refused<SharedList<DiscoveredNode>>(
      {{"fractional_mesh_size", R"([{"mesh_size":2.5}])"}});
  expect_all_refused<SharedList<JoinRequestStatus>>(
      {{"negative_expiry", R"([{"expires_in_secs":-1}])"}});
}

TEST(WireJson, ScreenDefaultsAndSizeSourceForms) {
  auto s = read_ok<Screen>(R"({"id":"s1","node_id":"n","x":1,"y":2,"width":3,"height":4})");
  EXPECT_EQ(s.id, "s1");
  EXPECT_FALSE(s.pixel_width || s.pixel_height || s.scale_factor || s.system);
  EXPECT_FALSE(s.reported_size || s.manual_size);
  EXPECT_EQ(s.size_source, SizeSource::Assumed);

  struct Case {
    const char* name;
    const char* text;
    SizeSource source;
  };
  const Case cases[] = {
      {"exact", R"({"size_source":"Reported"})", SizeSource::Reported},
      {"lower_case", R"({"size_source":"manual"})", SizeSource::Manual},
      {"spaces_around", R"({"size_source":"  ASSUMED "})", SizeSource::Assumed},
      {"number", R"({"size_source":1})", SizeSource::Manual},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok<Screen>(c.text).size_source, c.source) << c.name;
  EXPECT_FALSE(read_text<Screen>(R"({"size_source":3})"));
  EXPECT_FALSE(read_text<Screen>(R"({"size_source":null})"));

  EXPECT_FALSE(read_ok<Screen>(R"({"scale_factor":null})").scale_factor);
}

TEST(WireJson, MembersNullsAndAbsentLists) {
  auto one = read_ok<SharedList<MemberStatus>>(R"([{"node_id":null}])");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE((*one)[0].node_id);
  EXPECT_FALSE((*one)[0].addresses.has_value());  // no list, which is not an empty list

  auto texts = read_ok<SharedList<MemberStatus>>(R"([{"addresses":["10.0.0.5:9240",null]}])");
  ASSERT_EQ((*texts)[0].addresses.size(), 2u);
  EXPECT_EQ((*(*texts)[0].addresses)[0], "10.0.0.5:9240");
  EXPECT_FALSE((*(*texts)[0].addresses)[1]);

  auto d = read_ok<SharedList<DiscoveredNode>>(R"([{"mesh_size":-1}])");
  EXPECT_EQ((*d)[0].mesh_size, -1);
}

TEST(WireJson, ScreenIsWrittenWithEveryKeyInItsOrder) {
  Screen s;
  s.id = "s1";
  s.node_id = "n";
  s.x = -0.0;
  s.width = 150.0;
  s.height = 0.1;
  EXPECT_EQ(write_ok(s),
            R"({"id":"s1","node_id":"n","x":-0,"y":0,"width":150,"height":0.1,"pixel_width":null,)"
            R"("pixel_height":null,"scale_factor":null,"system":null,"reported_size":null,)"
            R"("manual_size":null,"size_source":"Assumed"})");

  Screen full = s;
  full.pixel_width = 1920;
  full.scale_factor = 1.25;
  full.system = SystemDisplay{DesktopRect{0, 0, 1920, 1080}, {DisplayMember{"m", "Monitor"}}, true};
  full.manual_size = SizeMm{600, 340};
  full.size_source = SizeSource::Manual;
  const std::string text = write_ok(full);
  EXPECT_NE(text.find(R"("system":{"bounds":{"x":0,"y":0,"width":1920,"height":1080},)"
                      R"("members":[{"id":"m","name":"Monitor"}],"primary":true})"),
            std::string::npos)
      << text;
  // Written text reads back to an equal record (apart from the lists, which are new).
  auto back = read_ok<Screen>(text);
  EXPECT_EQ(write_ok(back), text);
}

TEST(WireJson, NonFiniteNumbersAreNeverWritten) {
  Screen s;
  s.scale_factor = std::nan("");
  EXPECT_EQ(write_text<Screen>(s).error(), WriteError::NonFinite);
  s.scale_factor.reset();
  s.x = std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_text<Screen>(s).error(), WriteError::NonFinite);

  MeshSettings m;
  m.hop_speed = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(write_text<MeshSettings>(m));
  PreviewWindow w;
  w.flash_span = std::nan("");
  EXPECT_FALSE(write_text<PreviewWindow>(w));
}

// ---- settings

TEST(SettingsJson, ReadsFromTheExamples) {
  auto relay = read_ok<ClipboardPolicy>(R"({"relay":true,"Relay":false})");
  EXPECT_TRUE(relay.relay);
  EXPECT_FALSE(relay.relay_concealed);

  auto chord = read_ok<Chord>(R"({"key":30,"modifiers":4294967295})");
  EXPECT_EQ(chord.key, 30);
  EXPECT_EQ(chord.modifiers, 4294967295u);

  auto mesh = read_ok<MeshSettings>(R"({"hop_speed":1.5,"phase_tuning":{"min_speed":500}})");
  EXPECT_EQ(mesh.hop_speed, 1.5);

  struct Case {
    const char* name;
    const char* text;
    CrashReportingConsent consent;
  };
  const Case consents[] = {
      {"missing", R"({})", CrashReportingConsent::Unanswered},
      {"on", R"({"crash_reporting":"on"})", CrashReportingConsent::On},
      {"spaces", R"({"crash_reporting":" off "})", CrashReportingConsent::Off},
      {"number", R"({"crash_reporting":2})", CrashReportingConsent::Off},
  };
  for (const auto& c : consents)
    EXPECT_EQ(read_ok<NodeConfig>(c.text).crash_reporting, c.consent) << c.name;

  auto config = read_ok<NodeConfig>(R"({"node_id":"alpha","bind":"0.0.0.0:9240"})");
  EXPECT_FALSE(config.network_access);
  EXPECT_EQ(config.bind, "0.0.0.0:9240");
}

TEST(SettingsJson, RefusedValues) {
  expect_all_refused<Chord>({{"key_too_large", R"({"key":70000,"modifiers":1})"},
                             {"negative_key", R"({"key":-1,"modifiers":1})"},
                             {"negative_modifiers", R"({"key":1,"modifiers":-1})"}});
  expect_all_refused<NodeConfig>({{"upper_case", R"({"crash_reporting":"ON"})"},
                                  {"capitalised", R"({"crash_reporting":"On"})"},
                                  {"unknown", R"({"crash_reporting":"maybe"})"},
                                  {"null", R"({"crash_reporting":null})"},
                                  {"null_flag", R"({"mdns_enabled":null})"}});
  expect_all_refused<MeshSettings>(
      {{"number_in_string", R"({"hop_speed":"1.5"})"}, {"nan_word", R"({"hop_speed":NaN})"}});
}

TEST(SettingsJson, WritesEveryMember) {
  EXPECT_EQ(*write_text<Chord>(std::nullopt), "null");  // no chord: the override is dropped
  NodeConfig config;
  config.node_id = "alpha";
  config.layout_toggle = LayoutToggleConfig{Chord{30, 3}, std::nullopt};
  EXPECT_EQ(
      write_ok(config),
      R"({"node_id":"alpha","bind":null,"mdns_enabled":false,"layout_toggle":)"
      R"({"override_chord":{"key":30,"modifiers":3},"effective":null},)"
      R"("use_platform_backends":false,"network_access":null,"crash_reporting":"unanswered"})");
  config.layout_toggle = LayoutToggleConfig{};
  EXPECT_NE(write_ok(config).find(R"("layout_toggle":{"override_chord":null,"effective":null})"),
            std::string::npos);
  MeshSettings mesh{150.0, true, false, true, false, ClipboardPolicy{true, false}};
  EXPECT_EQ(write_ok(mesh),
            R"({"hop_speed":150,"system_transitions":true,"corner_drift":false,"corner_tilt":true,)"
            R"("physical_portal_size":false,"clipboard":{"relay":true,"relay_concealed":false}})");
}

// ---- network access

TEST(NetworkJson, ReadsAndWrites) {
  auto setting = read_ok<NetworkAccessSetting>(R"({"private": true, "public": false})");
  EXPECT_TRUE(setting.private_networks);
  EXPECT_EQ(write_ok(setting), R"({"private":true,"public":false})");

  auto status = read_ok<NetworkAccessStatus>(
      R"({"computer_name":"desk","networks":[{"adapter":"eth0","name":null,"profile":null,)"
      R"("addresses":["10.0.0.5"],"access":"firewall_off"},{"adapter":"wlan0","profile":0,)"
      R"("access":" blocked_by_setting"},{"profile":"domain"}],"extra":[1]})");
  EXPECT_FALSE(status.managed_elsewhere);
  ASSERT_EQ(status.networks.size(), 3u);
  const auto& nets = *status.networks;
  EXPECT_FALSE(nets[0].name);
  EXPECT_FALSE(nets[0].profile);
  EXPECT_EQ(nets[0].access, InboundAccess::FirewallOff);
  EXPECT_EQ(nets[1].profile, NetworkProfile::Public);
  EXPECT_EQ(nets[1].access, InboundAccess::BlockedBySetting);
  EXPECT_EQ(nets[2].profile, NetworkProfile::Domain);
  EXPECT_FALSE(nets[2].addresses.has_value());
  auto no_profile = read_ok<NetworkAccessStatus>(R"({"networks":[{"adapter":"eth1"}]})");
  EXPECT_FALSE(no_profile.networks->front().profile);  // absent, not Public

  expect_all_refused<NetworkAccessStatus>(
      {{"capitalised_profile", R"({"networks":[{"profile":"Public"}]})"},
       {"name_without_underscores", R"({"networks":[{"access":"blockedbysetting"}]})"},
       {"access_out_of_range", R"({"networks":[{"access":6}]})"},
       {"null_access", R"({"networks":[{"access":null}]})"}});

  NetworkAccessStatus report;
  report.computer_name = "desk";
  report.setting = NetworkAccessSetting{true, false};
  EXPECT_EQ(
      write_ok(report),
      R"({"computer_name":"desk","local_name":null,"setting":{"private":true,"public":false},)"
      R"("managed":false,"firewall_product":null,"networks":null,"apply_error":null,)"
      R"("managed_elsewhere":false})");
}

// ---- Portals

TEST(PortalJson, CatalogueEntriesMapsAndColours) {
  auto only_key = read_ok<PortalCatalogueState>(R"({"portals":[{"key":"spiral","Key":"x"}]})");
  ASSERT_EQ(only_key.portals.size(), 1u);
  const PortalOption& option = (*only_key.portals)[0];
  EXPECT_EQ(option.key, "spiral");
  EXPECT_FALSE(option.name || option.version || option.interface_version || option.skipped_reason ||
               option.declaration);
  EXPECT_EQ(option.source, PortalPackageSource::BuiltIn);
  EXPECT_FALSE(option.usable || option.in_use || option.newer_builtin);

  auto state = read_ok<PortalCatalogueState>(
      R"({"choice":{"mode":"random_all","portal":"spiral","favourites":[]},)"
      R"("settings":{"b":{"style":{"speed":150.0,"alpha":0.5}},"B":{},)"
      R"("a":{"palette_edits":{"Warm":{"glow":[255,128,0],"rim":[1,2,3,4]}}}}})");
  EXPECT_EQ(state.choice->mode, PortalChoiceMode::RandomAll);
  ASSERT_EQ(state.settings.size(), 3u);  // "b" and "B" are two keys, kept in document order
  EXPECT_EQ(state.settings.entries()[0].first, "b");
  EXPECT_EQ(state.settings.entries()[1].first, "B");
  const auto* edits = state.settings.find("a")->palette_edits.find("Warm");
  ASSERT_NE(edits, nullptr);
  EXPECT_EQ(*edits->find("glow"), (Colour{255, 128, 0}));
  EXPECT_EQ(*edits->find("rim"), (Colour{1, 2, 3, 4}));
  // Written back: map order kept, 150.0 as 150.
  const std::string text = write_ok(state);
  EXPECT_NE(text.find(R"("settings":{"b":{"style":{"speed":150,"alpha":0.5},)"), std::string::npos)
      << text;

  expect_all_refused<PortalCatalogueState>(
      {{"colour_component_256", R"({"settings":{"a":{"palette_edits":{"W":{"g":[256,0,0]}}}}})"},
       {"colour_component_fraction", R"({"settings":{"a":{"palette_edits":{"W":{"g":[1.5]}}}}})"},
       {"interface_fraction", R"({"portals":[{"interface":2.5}]})"},
       {"interface_negative", R"({"portals":[{"interface":-1}]})"},
       {"interface_past_u32", R"({"portals":[{"interface":4294967296}]})"},
       {"interface_in_quotes", R"({"portals":[{"interface":"2"}]})"},
       {"mode_member_name", R"({"choice":{"mode":"RandomFavourite"}})"},
       {"mode_null", R"({"choice":{"mode":null}})"},
       {"map_as_array", R"({"settings":[]})"}});
  EXPECT_FALSE(read_ok<PortalCatalogueState>(R"({"portals":[{"interface":null}]})")
                   .portals->front()
                   .interface_version);
}

TEST(PortalJson, PreviewProgramCode) {
  auto program =
      read_ok<PortalPreviewProgram>(R"({"backend":"d3d11","interface":2,"code":"AAEC"})");
  EXPECT_EQ(program.backend, PortalProgramBackend::D3d11);
  ASSERT_TRUE(program.code);
  EXPECT_EQ(std::vector<std::uint8_t>(program.code.bytes().begin(), program.code.bytes().end()),
            (std::vector<std::uint8_t>{0, 1, 2}));
  expect_all_refused<PortalPreviewProgram>({{"code_as_numbers", R"({"code":[0,1,2]})"},
                                            {"code_not_base64", R"({"code":"AAE"})"},
                                            {"code_stray_bits", R"({"code":"AB=="})"},
                                            {"interface_null", R"({"interface":null})"}});
}

TEST(PortalJson, WritesEveryKeyInOrder) {
  PortalOption option;
  option.key = "spiral";
  option.source = PortalPackageSource::User;
  const SharedMap<PortalSettings> no_settings(std::vector<SharedMap<PortalSettings>::Entry>{});
  EXPECT_EQ(write_ok(PortalCatalogueState{{option}, std::nullopt, no_settings}),
            R"({"portals":[{"key":"spiral","name":null,"version":null,"interface":null,)"
            R"("source":"user","usable":false,"in_use":false,"skipped_reason":null,)"
            R"("newer_builtin":false,"declaration":null}],"choice":null,"settings":{}})");

  PreviewCurves curves;
  curves.fade_in = PreviewCurve::EaseIn;
  curves.hold = PreviewCurve::EaseOut;
  curves.recede_fade = PreviewCurve::Smooth;
  PreviewWindow window;
  window.depth = 120.0;
  window.curves = curves;
  EXPECT_EQ(write_ok(window),
            R"({"depth":120,"span":0,"approach_fade_in":0,"approach_fade_out":0,"fade_in":0,)"
            R"("hold":0,"fade_out":0,"cancel":0,"recede_fade_in":0,"recede_fade":0,"curves":)"
            R"({"approach_fade_in":"linear","approach_fade_out":"linear","fade_in":"ease_in",)"
            R"("hold":"ease_out","fade_out":"linear","cancel":"linear","recede_fade_in":"linear",)"
            R"("recede_fade":"smooth"},"flash_depth":0,"flash_span":0})");

  EXPECT_EQ(write_ok(PortalChoiceMode::RandomFavourite), R"("random_favourite")");
  PortalPreviewProgram program;
  program.code = ByteBlock({0, 1, 2});
  EXPECT_NE(write_ok(program).find(R"("code":"AAEC")"), std::string::npos);
}

TEST(PortalJson, EmptyCatalogueRoundTripsAndDeclarationTextIsStable) {
  const std::string empty = R"({"portals":[],"choice":{"mode":"same","portal":"spiral",)"
                            R"("favourites":[]},"settings":{}})";
  EXPECT_EQ(write_ok(read_ok<PortalCatalogueState>(empty)), empty);

  const std::string declaration =
      R"({"style":[{"key":"speed","label":"Speed","unit":"%","min":0,"max":100,"default":50}],)"
      R"("slots":[{"key":"glow","label":"Glow"}],"palettes":[{"name":"Warm","colors":)"
      R"({"glow":[255,128,0]}}]})";
  const auto once = write_ok(read_ok<PortalDeclaration>(declaration));
  EXPECT_EQ(once, declaration);
  EXPECT_EQ(write_ok(read_ok<PortalDeclaration>(once)), once);
}

TEST(UpdateJson, MissingAndNullReleaseNotes) {
  auto plain = read_ok<AvailableUpdate>(R"({"version":"1.2.0","download_url":"https://x"})");
  EXPECT_EQ(plain.release_notes, "");
  auto nulled = read_ok<AvailableUpdate>(R"({"version":"1.2.0","release_notes":null})");
  EXPECT_FALSE(nulled.release_notes);
  EXPECT_FALSE(nulled.download_url);
  EXPECT_EQ(write_ok(AvailableUpdate{"1.2.0", std::nullopt, "notes"}),
            R"({"version":"1.2.0","download_url":null,"release_notes":"notes"})");
}

}  // namespace
}  // namespace quillmere::configurator_kit
