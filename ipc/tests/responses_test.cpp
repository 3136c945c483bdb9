#include "quillmere/ipc/responses.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quillmere/base/json_write.hpp"
#include "quillmere/ipc/codec.hpp"

namespace quillmere::ipc {
namespace {

namespace p = payload;

template <class T>
std::string json_of(const T& v) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
  write_json(w, v);
  return w.take();
}

constexpr double inf = std::numeric_limits<double>::infinity();

ConfiguratorStatus bare_status() {
  ConfiguratorStatus s;
  s.node_id = "desk";
  s.capture = {Accessibility::not_required, true};
  return s;
}

TEST(Responses, KindsWithoutDataHaveNoDataKey) {
  EXPECT_EQ(json_of(NodeResponse(p::Ok{})), R"({"type":"Ok"})");
  EXPECT_EQ(json_of(NodeResponse(p::Pong{})), R"({"type":"Pong"})");
  EXPECT_EQ(json_of(NodeResponse(p::OpenedJoinRequest{})),
            R"({"type":"OpenedJoinRequest","data":null})");
  EXPECT_EQ(json_of(IpcEvent(p::AvailableUpdate{})), R"({"type":"AvailableUpdate","data":null})");
  EXPECT_EQ(json_of(NodeResponse(p::Members{})), R"({"type":"Members","data":[]})");
  EXPECT_EQ(json_of(IpcEvent(p::JoinRequests{})), R"({"type":"JoinRequests","data":[]})");
  EXPECT_EQ(json_of(NodeResponse(p::DiscoveredNodes{})), R"({"type":"DiscoveredNodes","data":[]})");
  EXPECT_EQ(json_of(IpcEvent(p::Elevation{true})),
            R"({"type":"Elevation","data":{"elevated":true}})");
  EXPECT_EQ(json_of(IpcEvent(p::Elevation{false})),
            R"({"type":"Elevation","data":{"elevated":false}})");
  EXPECT_EQ(json_of(NodeResponse(p::ElevationNonce{"0123456789abcdef0123456789abcdef"})),
            R"({"type":"ElevationNonce","data":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(json_of(IpcEvent(p::AvailableUpdate{AvailableUpdate{"2.1.0", "Fixes", "https://x/y"}})),
            R"({"type":"AvailableUpdate","data":{"version":"2.1.0","release_notes":"Fixes",)"
            R"("download_url":"https://x/y"}})");
}

TEST(Responses, Frames) {
  EXPECT_EQ(json_of(NodeFrame::reply(18446744073709551615u, p::Ok{})),
            R"({"id":18446744073709551615,"response":{"type":"Ok"}})");
  EXPECT_EQ(json_of(NodeFrame::event(p::Elevation{true})),
            R"({"event":{"type":"Elevation","data":{"elevated":true}}})");
}

TEST(Responses, StatusWritesEveryKey) {
  EXPECT_EQ(json_of(NodeResponse(p::Status{bare_status()})),
            R"({"type":"Status","data":{"node_id":"desk","input_source":null,"focus_node":null,)"
            R"("capture":{"accessibility":"not_required","active":true},"mesh_running":false,)"
            R"("paired":false,"mesh_phase":{"type":"Stopped"},"listen_addr":null,)"
            R"("mdns_enabled":false,"mdns_active":false,"layout_toggle":{"override_chord":null,)"
            R"("detected":null,"effective":null},"message":null,"arrangement_message":null,)"
            R"("clipboard_outcome":null,"join":null}})");

  ConfiguratorStatus s = bare_status();
  s.input_source = "desk";
  s.mesh_phase = mesh_phase::Connected{};
  s.listen_addr = base::SocketAddr::v4({0, 0, 0, 0}, 9240);
  s.layout_toggle.effective = domain::Chord{44, 8};
  s.clipboard_outcome =
      domain::clipboard_outcome::Skipped{"desk", domain::ClipboardSkipReason::TooLarge};
  s.join = join_status::Failed{base::SocketAddr::v4({10, 0, 0, 2}, 9240),
                               {IpcFailureCode::host_not_found, "Could not find host kitchen"}};
  EXPECT_EQ(json_of(IpcEvent(p::Status{s})),
            R"({"type":"Status","data":{"node_id":"desk","input_source":"desk","focus_node":null,)"
            R"("capture":{"accessibility":"not_required","active":true},"mesh_running":false,)"
            R"("paired":false,"mesh_phase":{"type":"Connected","data":{"members":[]}},)"
            R"("listen_addr":"0.0.0.0:9240","mdns_enabled":false,"mdns_active":false,)"
            R"("layout_toggle":{"override_chord":null,"detected":null,"effective":{"key":44,)"
            R"("modifiers":8}},"message":null,"arrangement_message":null,)"
            R"("clipboard_outcome":{"Skipped":{"from":"desk","reason":"TooLarge"}},)"
            R"("join":{"type":"Failed","data":{"address":"10.0.0.2:9240","reason":)"
            R"({"code":"host_not_found","detail":"Could not find host kitchen"}}}}})");
}

TEST(Responses, PhasesJoinsAndOutcomes) {
  EXPECT_EQ(json_of(MeshPhase(mesh_phase::Listening{})), R"({"type":"Listening"})");
  EXPECT_EQ(json_of(MeshPhase(mesh_phase::Connected{{"a", "b"}})),
            R"({"type":"Connected","data":{"members":["a","b"]}})");
  EXPECT_EQ(json_of(MeshPhase(mesh_phase::Ended{"Node stopped"})),
            R"({"type":"Ended","data":"Node stopped"})");
  EXPECT_EQ(json_of(JoinStatus(join_status::Waiting{
                "alpha", base::SocketAddr::v4({127, 0, 0, 1}, 4000), "123456", 120})),
            R"({"type":"Waiting","data":{"member":"alpha","address":"127.0.0.1:4000",)"
            R"("code":"123456","expires_in_secs":120}})");
  EXPECT_EQ(json_of(JoinStatus(join_status::Joined{"alpha"})),
            R"({"type":"Joined","data":{"member":"alpha"}})");
  EXPECT_EQ(json_of(domain::ClipboardOutcome(domain::clipboard_outcome::Delivered{"a", "b", {}})),
            R"({"Delivered":{"from":"a","to":"b","dropped":[]}})");
  EXPECT_EQ(json_of(domain::ClipboardOutcome(domain::clipboard_outcome::Delivered{
                "a", "b", {domain::ClipboardKind::Png, domain::ClipboardKind::Html}})),
            R"({"Delivered":{"from":"a","to":"b","dropped":["Png","Html"]}})");
  EXPECT_EQ(json_of(domain::ClipboardOutcome(domain::clipboard_outcome::Failed{"b", "no route"})),
            R"({"Failed":{"node":"b","reason":"no route"}})");
}

TEST(Responses, FailuresAndTexts) {
  // Quotation mark, backslash, line feed and U+0001 escaped; other letters copied as UTF-8.
  EXPECT_EQ(json_of(NodeResponse(p::Error{{IpcFailureCode::other, "a\"b\\c\nd\x01\xC3\xA9"}})),
            R"({"type":"Error","data":{"code":"other","detail":"a\"b\\c\nd\u0001)"
            "\xC3\xA9"
            R"("}})");
  const std::pair<IpcFailureCode, const char*> codes[] = {
      {IpcFailureCode::other, "other"},
      {IpcFailureCode::permission_denied, "permission_denied"},
      {IpcFailureCode::invalid_address, "invalid_address"},
      {IpcFailureCode::host_not_found, "host_not_found"},
      {IpcFailureCode::mesh_stopped, "mesh_stopped"},
      {IpcFailureCode::already_in_mesh, "already_in_mesh"},
      {IpcFailureCode::discovery_lost, "discovery_lost"},
      {IpcFailureCode::join_unreachable, "join_unreachable"},
      {IpcFailureCode::join_rejected, "join_rejected"},
      {IpcFailureCode::join_expired, "join_expired"},
      {IpcFailureCode::join_name_conflict, "join_name_conflict"},
      {IpcFailureCode::join_failed, "join_failed"},
      {IpcFailureCode::join_request_ended, "join_request_ended"},
      {IpcFailureCode::removal_failed, "removal_failed"},
      {IpcFailureCode::screen_active, "screen_active"},
      {IpcFailureCode::screen_not_found, "screen_not_found"},
      {IpcFailureCode::portal_not_found, "portal_not_found"},
      {IpcFailureCode::portal_unavailable, "portal_unavailable"},
      {IpcFailureCode::elevation_required, "elevation_required"},
      {IpcFailureCode::unsupported, "unsupported"},
  };
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(codes[i].first), i);
    EXPECT_EQ(json_of(IpcFailure{codes[i].first, "d"}),
              std::string(R"({"code":")") + codes[i].second + R"(","detail":"d"})");
  }
}

TEST(Responses, MembersRequestsAndNodes) {
  const auto v6 =
      base::SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9240, 0, 3);
  MemberStatus m{"desk",      "Desk", "ab:cd", {base::SocketAddr::v4({10, 0, 0, 5}, 9240), v6},
                 true,        false,  true,    std::nullopt,
                 "Windows 11"};
  EXPECT_EQ(json_of(NodeResponse(p::Members{{m}})),
            R"({"type":"Members","data":[{"node_id":"desk","display_name":"Desk",)"
            R"("fingerprint":"ab:cd","addresses":["10.0.0.5:9240","[fe80::1%3]:9240"],)"
            R"("online":true,"accepts_input":false,"this_node":true,"model":null,)"
            R"("os":"Windows 11"}]})");
  JoinRequestStatus j{3,        "bravo", "Bravo", "ab", base::SocketAddr::v4({127, 0, 0, 1}, 4001),
                      "123456", 60};
  EXPECT_EQ(json_of(NodeResponse(p::OpenedJoinRequest{j})),
            R"({"type":"OpenedJoinRequest","data":{"id":3,"node_id":"bravo",)"
            R"("display_name":"Bravo","fingerprint":"ab","address":"127.0.0.1:4001",)"
            R"("code":"123456","expires_in_secs":60}})");
  EXPECT_EQ(json_of(IpcEvent(p::DiscoveredNodes{{{"k", "Kitchen", {}, {2}, false}}})),
            R"({"type":"DiscoveredNodes","data":[{"node_id":"k","display_name":"Kitchen",)"
            R"("addresses":[],"mesh_size":2,"alone":false}]})");
  // The Configurator reads the size as a 32-bit signed number: a larger one is written as the
  // largest it can read.
  for (const std::uint64_t size : {std::uint64_t{2147483647}, std::uint64_t{2147483648},
                                   std::numeric_limits<std::uint64_t>::max()})
    EXPECT_EQ(json_of(IpcEvent(p::DiscoveredNodes{{{"k", "Kitchen", {}, {size}, true}}})),
              R"({"type":"DiscoveredNodes","data":[{"node_id":"k","display_name":"Kitchen",)"
              R"("addresses":[],"mesh_size":2147483647,"alone":true}]})")
        << size;
}

TEST(Responses, TopologyAndNodeConfig) {
  domain::Screen bare;
  bare.id = "s";
  bare.node_id = "n";
  bare.x = std::nan("");
  bare.width = 600;
  bare.height = 400;
  domain::Screen full = bare;
  full.x = 1.5;
  full.reported_size = domain::SizeMm{527, 296.5};
  full.size_source = domain::SizeSource::Reported;
  full.pixel_width = 1920;
  full.pixel_height = 1080;
  full.scale_factor = inf;
  full.system = domain::SystemDisplay{{0, 0, 1920, 1080}, {{"m1", "Monitor"}}, true};
  EXPECT_EQ(json_of(NodeResponse(p::Topology{{7, {{bare, true}, {full, false}}}})),
            R"({"type":"Topology","data":{"revision":7,"screens":[{"screen":{"id":"s",)"
            R"("node_id":"n","x":null,"y":0.0,"width":600.0,"height":400.0,"reported_size":null,)"
            R"("manual_size":null,"size_source":"Assumed","pixel_width":null,"pixel_height":null,)"
            R"("scale_factor":null,"system":null},"active":true},{"screen":{"id":"s",)"
            R"("node_id":"n","x":1.5,"y":0.0,"width":600.0,"height":400.0,)"
            R"("reported_size":{"width":527.0,"height":296.5},"manual_size":null,)"
            R"("size_source":"Reported","pixel_width":1920,"pixel_height":1080,)"
            R"("scale_factor":null,"system":{"bounds":{"x":0.0,"y":0.0,"width":1920.0,)"
            R"("height":1080.0},"members":[{"id":"m1","name":"Monitor"}],"primary":true}},)"
            R"("active":false}]}})");

  domain::NodeConfig c;
  c.node_id = "desk";
  c.layout_toggle = {domain::Chord{65, 1}, domain::Chord{65, 1}};
  c.crash_reporting = domain::CrashReporting::off;
  EXPECT_EQ(json_of(IpcEvent(p::NodeConfig{c})),
            R"({"type":"NodeConfig","data":{"node_id":"desk","bind":"0.0.0.0:9240",)"
            R"("mdns_enabled":false,"layout_toggle":{"override_chord":{"key":65,"modifiers":1},)"
            R"("effective":{"key":65,"modifiers":1}},"use_platform_backends":false,)"
            R"("network_access":{"private":true,"public":false},"crash_reporting":"off"}})");
}

TEST(Responses, SettingsPayloads) {
  protocol::registers::MeshSettings m;
  m.hop_speed = std::nan("");
  EXPECT_EQ(json_of(NodeResponse(p::MeshSettings{m})),
            R"({"type":"MeshSettings","data":{"hop_speed":null,"system_transitions":true,)"
            R"("corner_drift":true,"corner_tilt":false,"physical_portal_size":false,)"
            R"("clipboard":{"relay":true,"relay_concealed":false}}})");

  NetworkAccessStatus a;
  a.computer_name = "DESK";
  a.networks = {{"eth0", std::nullopt, std::nullopt, {}, InboundAccess::unsupported},
                {"wlan0",
                 "Home",
                 NetworkProfile::private_network,
                 {Ipv4Address{{10, 0, 0, 5}}, Ipv4Address{{192, 168, 1, 20}}},
                 InboundAccess::blocked_by_setting}};
  EXPECT_EQ(json_of(NodeResponse(p::NetworkAccess{a})),
            R"({"type":"NetworkAccess","data":{"computer_name":"DESK","local_name":null,)"
            R"("setting":{"private":true,"public":false},"managed":false,)"
            R"("managed_elsewhere":false,"firewall_product":null,"networks":[{"adapter":"eth0",)"
            R"("name":null,"profile":null,"addresses":[],"access":"unsupported"},)"
            R"({"adapter":"wlan0","name":"Home","profile":"private","addresses":["10.0.0.5",)"
            R"("192.168.1.20"],"access":"blocked_by_setting"}],"apply_error":null}})");
  a.networks.clear();
  EXPECT_EQ(json_of(a), R"({"computer_name":"DESK","local_name":null,"setting":{"private":true,)"
                        R"("public":false},"managed":false,"managed_elsewhere":false,)"
                        R"("firewall_product":null,"networks":[],"apply_error":null})");
}

TEST(Responses, PortalCatalogue) {
  PortalCatalogueState state;
  PortalOption skipped;
  skipped.key = "broken";
  skipped.source = PortalPackageSource::user;
  skipped.skipped_reason = "not built for this platform";
  PortalOption usable;
  usable.key = "spiral";
  usable.name = "Spiral";
  usable.version = "1.0.0";
  usable.interface_version = 2;
  usable.usable = true;
  usable.in_use = true;
  usable.declaration = PortalDeclaration{{{"glow", "Glow", "%", 0, inf, 50}},
                                         {{"base", "Base"}, {"accent", "Accent"}},
                                         {{"Warm", {{"glow", {255, 0, 1}}, {"base", {1, 2, 3}}}}}};
  state.portals = {skipped, usable};
  state.choice.mode = domain::PortalChoiceMode::random_favourite;
  state.choice.favourites = {"b", "a", "c"};
  domain::PortalSettings spiral;
  spiral.style = {{"glow", inf}, {"depth", 0.25}};
  spiral.enabled_palettes = {"Warm"};
  spiral.palette_edits = {{"Warm", {{"glow", {9, 9, 9}}}}};
  spiral.user_palettes = {{"Mine", {{"base", {0, 0, 0}}}}};
  state.settings = {{"spiral", spiral}, {"aurora", domain::PortalSettings{}}};
  EXPECT_EQ(
      json_of(IpcEvent(p::PortalCatalogue{state})),
      R"({"type":"PortalCatalogue","data":{"portals":[{"key":"broken","name":null,)"
      R"("version":null,"interface":null,"source":"user","usable":false,"in_use":false,)"
      R"("skipped_reason":"not built for this platform","newer_builtin":false,)"
      R"("declaration":null},{"key":"spiral","name":"Spiral","version":"1.0.0","interface":2,)"
      R"("source":"built_in","usable":true,"in_use":true,"skipped_reason":null,)"
      R"("newer_builtin":false,"declaration":{"style":[{"key":"glow","label":"Glow","unit":"%",)"
      R"("min":0.0,"max":null,"default":50.0}],"slots":[{"key":"base","label":"Base"},)"
      R"({"key":"accent","label":"Accent"}],"palettes":[{"name":"Warm","colors":{)"
      R"("base":[1,2,3],"glow":[255,0,1]}}]}}],"choice":{"mode":"random_favourite",)"
      R"("portal":"spiral","favourites":["a","b","c"]},"settings":{"aurora":{"style":{},)"
      R"("palette":null,"random_palettes":false,"enabled_palettes":[],"palette_edits":{},)"
      R"("user_palettes":[]},"spiral":{"style":{"depth":0.25,"glow":null},"palette":null,)"
      R"("random_palettes":false,"enabled_palettes":["Warm"],"palette_edits":{"Warm":{)"
      R"("glow":[9,9,9]}},"user_palettes":[{"name":"Mine","colors":{"base":[0,0,0]}}]}}}})");
}

TEST(Responses, PortalProgram) {
  using C = PreviewCurve;
  PreviewWindow w{50, 120, 80, 0, 46, 28, 386, 115, 120, 200, {}, 4, 1.5};
  w.curves = {C::smooth, C::smooth, C::smooth,  C::linear,
              C::smooth, C::smooth, C::ease_in, C::ease_out};
  PortalPreviewProgram program{PortalProgramBackend::d3d11, 2, {}, w, {{1, 2, 3}}};
  EXPECT_EQ(json_of(NodeResponse(p::PortalProgram{program})),
            R"({"type":"PortalProgram","data":{"backend":"d3d11","interface":2,)"
            R"("declaration":{"style":[],"slots":[],"palettes":[]},"window":{"depth":50.0,)"
            R"("span":120.0,"approach_fade_in":80.0,"approach_fade_out":0.0,"fade_in":46.0,)"
            R"("hold":28.0,"fade_out":386.0,"cancel":115.0,"recede_fade_in":120.0,)"
            R"("recede_fade":200.0,"curves":{"approach_fade_in":"smooth",)"
            R"("approach_fade_out":"smooth","fade_in":"smooth","hold":"linear",)"
            R"("fade_out":"smooth","cancel":"smooth","recede_fade_in":"ease_in",)"
            R"("recede_fade":"ease_out"},"flash_depth":4.0,"flash_span":1.5},"code":"AQID"}})");
  using Code = protocol::portal_messages::ProgramCode;
  EXPECT_EQ(json_of(Code{{0xff}}), R"("/w==")");
  EXPECT_EQ(json_of(Code{{0xfb, 0xff}}), R"("+/8=")");
  EXPECT_EQ(json_of(Code{}), R"("")");
}

}  // namespace
}  // namespace quillmere::ipc
