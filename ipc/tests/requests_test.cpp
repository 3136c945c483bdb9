#include "quillmere/ipc/requests.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quillmere/base/json_read.hpp"

namespace quillmere::ipc {
namespace {

namespace r = request;

domain::Screen sample_screen() {
  domain::Screen s;
  s.id = "s1";
  s.node_id = "desk";
  s.width = 600;
  s.height = 400;
  s.size_source = domain::SizeSource::Assumed;
  return s;
}

struct Sample {
  const char* type;
  const char* data;  // null for a request without data
  IpcRequest expected;
};

std::vector<Sample> samples() {
  domain::ColourMap no_colours;
  return {
      {"Ping", nullptr, r::Ping{}},
      {"Subscribe", nullptr, r::Subscribe{}},
      {"GetStatus", nullptr, r::GetStatus{}},
      {"GetNodeConfig", nullptr, r::GetNodeConfig{}},
      {"SetListenAddress", R"("0.0.0.0:7000")",
       r::SetListenAddress{base::SocketAddr::v4({0, 0, 0, 0}, 7000)}},
      {"SetLanDiscovery", "true", r::SetLanDiscovery{true}},
      {"SetCrashReporting", "false", r::SetCrashReporting{false}},
      {"SetLayoutToggleOverride", R"({"chord":{"key":44,"modifiers":8}})",
       r::SetLayoutToggleOverride{domain::Chord{44, 8}}},
      {"GetMeshSettings", nullptr, r::GetMeshSettings{}},
      {"SetClipboardSharing", R"({"relay":true,"relay_concealed":false})",
       r::SetClipboardSharing{{true, false}}},
      {"SetHopSettings",
       R"({"hop_speed":2,"system_transitions":true,"corner_drift":false,"corner_tilt":true,)"
       R"("physical_portal_size":false})",
       r::SetHopSettings{2.0, true, false, true, false}},
      {"SetPortalChoice", R"({"mode":"random_all","portal":"spiral"})",
       r::SetPortalChoice{domain::PortalChoiceMode::random_all, "spiral"}},
      {"SetFavourite", R"({"portal":"aurora","favourite":true})", r::SetFavourite{"aurora", true}},
      {"EditPalettes", R"({"portal":"aurora","edit":{"type":"Select","data":"Warm"}})",
       r::EditPalettes{"aurora", domain::palette_edit::Select{"Warm"}}},
      {"SetPortalStyle", R"({"portal":"aurora","values":{"glow":0.5}})",
       r::SetPortalStyle{"aurora", {{"glow", 0.5}}}},
      {"ResetPortalStyle", R"({"portal":"aurora"})", r::ResetPortalStyle{"aurora"}},
      {"ReloadPortals", nullptr, r::ReloadPortals{}},
      {"GetPortalProgram", R"({"portal":"aurora"})", r::GetPortalProgram{"aurora"}},
      {"GetTopology", nullptr, r::GetTopology{}},
      {"SetTopology", R"({"revision":3,"screens":[["s1","desk",0,0,600,400,null,null,"Assumed"]]})",
       r::SetTopology{domain::Topology{3, {sample_screen()}}}},
      {"ArrangeScreen", R"({"screen":"s1","origin":{"x":10,"y":20}})",
       r::ArrangeScreen{{"s1", {10, 20}}}},
      {"ResizeScreen", R"({"screen":"s1","origin":[1,2],"size":{"width":300,"height":200}})",
       r::ResizeScreen{{"s1", {1, 2}, {300, 200}}}},
      {"ResetScreenSize", R"("s1")", r::ResetScreenSize{"s1"}},
      {"ForgetScreen", R"("")", r::ForgetScreen{""}},
      {"MoveNode", R"({"node":"desk","delta":{"x":-5,"y":0.5}})", r::MoveNode{"desk", {-5, 0.5}}},
      {"SetCrossingPreview", R"({"preview":["s1",[1,[]]]})",
       r::SetCrossingPreview{CrossingPreview{"s1", domain::Topology{1, {}}}}},
      {"StartMesh", nullptr, r::StartMesh{}},
      {"StopMesh", nullptr, r::StopMesh{}},
      {"ListMembers", nullptr, r::ListMembers{}},
      {"RemoveMember", R"("desk")", r::RemoveMember{"desk"}},
      {"LeaveMesh", nullptr, r::LeaveMesh{}},
      {"JoinMesh", R"("kitchen.local:9240")", r::JoinMesh{"kitchen.local:9240"}},
      {"CancelJoin", nullptr, r::CancelJoin{}},
      {"ListJoinRequests", nullptr, r::ListJoinRequests{}},
      {"ApproveJoin", "7", r::ApproveJoin{7}},
      {"RejectJoin", "18446744073709551615", r::RejectJoin{18446744073709551615u}},
      {"ListDiscoveredNodes", nullptr, r::ListDiscoveredNodes{}},
      {"JoinDiscoveredNode", R"("kitchen")", r::JoinDiscoveredNode{"kitchen"}},
      {"OpenJoinRequest", R"({"id":7,"token":"0123456789abcdef0123456789abcdef"})",
       r::OpenJoinRequest{7, "0123456789abcdef0123456789abcdef"}},
      {"RemoveNode", nullptr, r::RemoveNode{}},
      {"RequestElevation", nullptr, r::RequestElevation{}},
      {"GrantElevation", R"("nonce")", r::GrantElevation{"nonce"}},
      {"GrantAuthorizedElevation", R"({"nonce":"n","authorization":"a"})",
       r::GrantAuthorizedElevation{"n", "a"}},
      {"DropElevation", nullptr, r::DropElevation{}},
      {"GetNetworkAccess", nullptr, r::GetNetworkAccess{}},
      {"SetNetworkAccess", R"({"public":true})", r::SetNetworkAccess{{true, true}}},
  };
}

std::string frame_of(std::string_view request) {
  return "{\"id\":7,\"request\":" + std::string(request) + "}";
}

std::string type_first(std::string_view type, std::string_view data) {
  return frame_of("{\"type\":\"" + std::string(type) + "\",\"data\":" + std::string(data) + "}");
}

std::string data_first(std::string_view type, std::string_view data) {
  return frame_of("{\"data\":" + std::string(data) + ",\"type\":\"" + std::string(type) + "\"}");
}

// The failure's message without its place, or "ok".
std::string message(std::string_view body) {
  auto frame = RequestFrame::from_json(body);
  return frame ? "ok" : frame.error().message;
}

TEST(Requests, EveryVariantInEachForm) {
  const auto all = samples();
  ASSERT_EQ(all.size(), 46u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Sample& s = all[i];
    SCOPED_TRACE(s.type);
    EXPECT_EQ(request_index(s.type), i);
    EXPECT_EQ(request_name(i), s.type);
    EXPECT_EQ(s.expected.index(), i);
    const std::string data = s.data ? s.data : "null";
    std::vector<std::string> bodies = {type_first(s.type, data), data_first(s.type, data),
                                       frame_of("[\"" + std::string(s.type) + "\"," + data + "]"),
                                       "[7,[\"" + std::string(s.type) + "\"," + data + "]]"};
    if (!s.data) bodies.push_back(frame_of("{\"type\":\"" + std::string(s.type) + "\"}"));
    for (const auto& body : bodies) {
      auto frame = RequestFrame::from_json(body);
      ASSERT_TRUE(frame) << body << ": " << frame.error().text();
      EXPECT_EQ(frame->id, 7u);
      EXPECT_TRUE(frame->request == s.expected) << body;
    }
  }
  EXPECT_EQ(request_index("ping"), std::nullopt);
  EXPECT_EQ(request_index("Ping "), std::nullopt);
}

// A request value that is wrong as a whole, read the same way whichever member comes first.
TEST(Requests, EnvelopeFailures) {
  struct Case {
    const char* name;
    const char* request;
    const char* message;
  };
  const std::string all_names =
      "one of `Ping`, `Subscribe`, `GetStatus`, `GetNodeConfig`, `SetListenAddress`, "
      "`SetLanDiscovery`, `SetCrashReporting`, `SetLayoutToggleOverride`, `GetMeshSettings`, "
      "`SetClipboardSharing`, `SetHopSettings`, `SetPortalChoice`, `SetFavourite`, "
      "`EditPalettes`, `SetPortalStyle`, `ResetPortalStyle`, `ReloadPortals`, "
      "`GetPortalProgram`, `GetTopology`, `SetTopology`, `ArrangeScreen`, `ResizeScreen`, "
      "`ResetScreenSize`, `ForgetScreen`, `MoveNode`, `SetCrossingPreview`, `StartMesh`, "
      "`StopMesh`, `ListMembers`, `RemoveMember`, `LeaveMesh`, `JoinMesh`, `CancelJoin`, "
      "`ListJoinRequests`, `ApproveJoin`, `RejectJoin`, `ListDiscoveredNodes`, "
      "`JoinDiscoveredNode`, `OpenJoinRequest`, `RemoveNode`, `RequestElevation`, "
      "`GrantElevation`, `GrantAuthorizedElevation`, `DropElevation`, `GetNetworkAccess`, "
      "`SetNetworkAccess`";
  const std::string unknown_ping = "unknown variant `ping`, expected " + all_names;
  const std::string unknown_pong = "unknown variant `Pong`, expected " + all_names;
  const Case cases[] = {
      {"a bare name", R"("Ping")",
       "invalid type: string \"Ping\", expected adjacently tagged enum IpcRequest"},
      {"null", "null", "invalid type: null, expected adjacently tagged enum IpcRequest"},
      {"empty object", "{}", "missing field `type`"},
      {"data only", R"({"data":null,"x":1})", "missing field `type`"},
      {"type twice", R"({"type":"Ping","type":"Ping"})", "duplicate field `type`"},
      {"type twice after data", R"({"type":"Ping","data":null,"type":"Ping"})",
       "duplicate field `type`"},
      {"data twice before type", R"({"data":1,"data":2,"type":"Ping"})", "duplicate field `data`"},
      {"data twice after type", R"({"type":"Ping","data":null,"data":null})",
       "duplicate field `data`"},
      {"no data for a value", R"({"type":"SetLanDiscovery"})", "missing field `data`"},
      {"no data for a struct", R"({"type":"SetHopSettings","x":[]})", "missing field `data`"},
      {"lower-case name", R"({"type":"ping"})", unknown_ping.c_str()},
      {"a reply's name", R"({"type":"Pong"})", unknown_pong.c_str()},
      {"unknown name before bad data", R"({"type":"ping","data":[}})", unknown_ping.c_str()},
      {"type a number", R"({"type":5})", "expected value"},
      {"type null", R"({"type":null})", "expected value"},
      {"type an array", R"({"type":["Ping"]})", "expected value"},
      {"type object empty", R"({"type":{}})", "expected value"},
      {"type object key not a string", R"({"type":{5:null}})", "key must be a string"},
      {"type object without colon", R"({"type":{"Ping" null}})", "expected `:`"},
      {"type object holding {}", R"({"type":{"Ping":{}}})", "invalid type: map, expected unit"},
      {"type object with a second key", R"({"type":{"Ping":null,"x":null}})", "expected value"},
      {"type object ends", R"({"type":{"Ping":null)", "EOF while parsing an object"},
      {"unknown key in type object", R"({"type":{"Pong":null}})", unknown_pong.c_str()},
      {"empty array", "[]", "invalid length 0, expected adjacently tagged enum IpcRequest"},
      {"array of one", R"(["Ping"])",
       "invalid length 1, expected adjacently tagged enum IpcRequest"},
      {"array of three", R"(["Ping",null,1])", "trailing characters"},
      {"array with trailing comma", R"(["Ping",null,])", "trailing comma"},
      {"array naming by number", "[5,null]",
       "invalid type: integer `5`, expected variant identifier"},
      {"array naming by object", R"([{"Ping":null},null])",
       "invalid type: map, expected variant identifier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(frame_of(c.request)), c.message) << c.name;
  }
  EXPECT_EQ(message(frame_of(R"({"type":{"Ping":null},"data":null})")), "ok");
  EXPECT_EQ(message(frame_of(R"({"z":[{"a":[]}],"type":"Ping","z":1})")), "ok");
}

// The data of one variant, read from the text (type first) and from the held value (data first).
TEST(Requests, DataFailuresOnBothPaths) {
  struct Case {
    const char* name;
    const char* type;
    const char* data;
    const char* streaming;  // "ok" or the message
    const char* held;       // null: the same as streaming
  };
  const Case cases[] = {
      // Requests without data, and single values.
      {"unit with {}", "Ping", "{}", "invalid type: map, expected unit variant IpcRequest::Ping",
       nullptr},
      {"unit with []", "Ping", "[]",
       "invalid type: sequence, expected unit variant IpcRequest::Ping", nullptr},
      {"unit with a string", "StopMesh", R"("x")",
       "invalid type: string \"x\", expected unit variant IpcRequest::StopMesh", nullptr},
      {"unit with no value", "Ping", "}", "expected value",
       "expected value"},  // a syntax fault either way
      {"null for a text", "ForgetScreen", "null", "invalid type: null, expected a string", nullptr},
      {"null for a boolean", "SetLanDiscovery", "null", "invalid type: null, expected a boolean",
       nullptr},
      {"null for a struct", "SetHopSettings", "null",
       "invalid type: null, expected struct variant IpcRequest::SetHopSettings", nullptr},
      {"string for a boolean", "SetLanDiscovery", R"("true")",
       "invalid type: string \"true\", expected a boolean", nullptr},
      {"number for a boolean", "SetCrashReporting", "1",
       "invalid type: integer `1`, expected a boolean", nullptr},
      {"number for a text", "GrantElevation", "5", "invalid type: integer `5`, expected a string",
       nullptr},
      {"join id negative", "ApproveJoin", "-1", "invalid value: integer `-1`, expected u64",
       nullptr},
      {"join id with fraction", "ApproveJoin", "7.0",
       "invalid type: floating point `7.0`, expected u64", nullptr},
      {"join id too large", "RejectJoin", "18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected u64", nullptr},
      {"join id a string", "ApproveJoin", R"("7")", "invalid type: string \"7\", expected u64",
       nullptr},
      {"address v6", "SetListenAddress", R"("[::1]:7000")", "ok", nullptr},
      {"address with a host name", "SetListenAddress", R"("desk:7000")",
       "invalid socket address syntax", nullptr},
      {"address without port", "SetListenAddress", R"("10.0.0.1")", "invalid socket address syntax",
       nullptr},
      {"address a number", "SetListenAddress", "7000",
       "invalid type: integer `7000`, expected socket address", nullptr},
      // Struct variants.
      {"empty override", "SetLayoutToggleOverride", "{}", "ok", nullptr},
      {"null chord", "SetLayoutToggleOverride", R"({"chord":null})", "ok", nullptr},
      {"chord at its widths", "SetLayoutToggleOverride",
       R"({"chord":{"key":65535,"modifiers":4294967295}})", "ok", nullptr},
      {"chord key too large", "SetLayoutToggleOverride", R"({"chord":{"key":65536,"modifiers":0}})",
       "invalid value: integer `65536`, expected u16", nullptr},
      {"chord key negative", "SetLayoutToggleOverride", R"({"chord":[-1,0]})",
       "invalid value: integer `-1`, expected u16", nullptr},
      {"chord key 1.0", "SetLayoutToggleOverride", R"({"chord":[1.0,0]})",
       "invalid type: floating point `1.0`, expected u16", nullptr},
      {"chord key -0", "SetLayoutToggleOverride", R"({"chord":[-0,0]})",
       "invalid type: floating point `-0.0`, expected u16", nullptr},
      {"chord key a string", "SetLayoutToggleOverride", R"({"chord":["1",0]})",
       "invalid type: string \"1\", expected u16", nullptr},
      {"chord modifiers too large", "SetLayoutToggleOverride",
       R"({"chord":{"key":1,"modifiers":4294967296}})",
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {"hop speed a string", "SetHopSettings",
       R"({"hop_speed":"2","system_transitions":true,"corner_drift":true,"corner_tilt":true,)"
       R"("physical_portal_size":true})",
       "invalid type: string \"2\", expected f64", nullptr},
      {"two fields missing", "SetHopSettings",
       R"({"system_transitions":true,"corner_drift":true,"physical_portal_size":true})",
       "missing field `hop_speed`", nullptr},
      {"struct given as array", "SetHopSettings", "[2,true,true,true,true]",
       "invalid type: sequence, expected struct variant IpcRequest::SetHopSettings", nullptr},
      {"key in another case", "ResetPortalStyle", R"({"Portal":"a"})", "missing field `portal`",
       nullptr},
      {"field twice", "ResetPortalStyle", R"({"portal":"a","portal":5})",
       "duplicate field `portal`", nullptr},
      {"favourite a number", "SetFavourite", R"({"portal":"a","favourite":1})",
       "invalid type: integer `1`, expected a boolean", nullptr},
      {"open id 0", "OpenJoinRequest", R"({"id":0,"token":"t"})", "ok", nullptr},
      {"open id negative", "OpenJoinRequest", R"({"id":-1,"token":"t"})",
       "invalid value: integer `-1`, expected u64", nullptr},
      {"open id 1e3", "OpenJoinRequest", R"({"id":1e3,"token":"t"})",
       "invalid type: floating point `1000.0`, expected u64", nullptr},
      {"style value null", "SetPortalStyle", R"({"portal":"a","values":{"glow":null}})",
       "invalid type: null, expected f64", nullptr},
      {"style values a list", "SetPortalStyle", R"({"portal":"a","values":[]})",
       "invalid type: sequence, expected a map", nullptr},
      {"mode as object", "SetPortalChoice", R"({"mode":{"random_all":null},"portal":"a"})", "ok",
       nullptr},
      {"mode in another case", "SetPortalChoice", R"({"mode":"Random_all","portal":"a"})",
       "unknown variant `Random_all`, expected one of `same`, `random_favourite`, `random_all`",
       nullptr},
      {"mode with two keys", "SetPortalChoice",
       R"({"mode":{"same":null,"random_all":null},"portal":"a"})", "expected value",
       "invalid value: map, expected map with a single key"},
      {"mode a number", "SetPortalChoice", R"({"mode":5,"portal":"a"})", "expected value",
       "invalid type: integer `5`, expected string or map"},
      {"mode holding {}", "SetPortalChoice", R"({"mode":{"same":{}},"portal":"a"})",
       "invalid type: map, expected unit", "ok"},
      {"no preview", "SetCrossingPreview", "{}", "ok", nullptr},
      {"preview null", "SetCrossingPreview", R"({"preview":null})", "ok", nullptr},
      {"preview without topology", "SetCrossingPreview", R"({"preview":{"screen":"s1"}})",
       "missing field `topology`", nullptr},
      {"delta of three", "MoveNode", R"({"node":"n","delta":[1,2,3]})", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"any elevation texts", "GrantAuthorizedElevation", R"({"nonce":"","authorization":"?"})",
       "ok", nullptr},
      // Display records.
      {"topology without revision", "SetTopology", R"({"screens":[]})", "missing field `revision`",
       nullptr},
      {"topology empty", "SetTopology", "{}", "missing field `revision`", nullptr},
      {"revision negative", "SetTopology", R"({"revision":-1,"screens":[]})",
       "invalid value: integer `-1`, expected u64", nullptr},
      {"revision 1.5", "SetTopology", R"({"revision":1.5,"screens":[]})",
       "invalid type: floating point `1.5`, expected u64", nullptr},
      {"revision at its largest", "SetTopology",
       R"({"revision":18446744073709551615,"screens":[]})", "ok", nullptr},
      {"screen with its required keys", "SetTopology",
       R"({"revision":1,"screens":[{"id":"s","node_id":"n","x":0,"y":0,"width":1,"height":1,)"
       R"("size_source":"Manual","active":[{}]}]})",
       "ok", nullptr},
      {"screen without size source", "SetTopology",
       R"({"revision":1,"screens":[{"id":"s","node_id":"n","x":0,"y":0,"width":1,"height":1}]})",
       "missing field `size_source`", nullptr},
      {"screen without node id and x", "SetTopology",
       R"({"revision":1,"screens":[{"id":"s","y":0,"width":1,"height":1,"size_source":"Manual"}]})",
       "missing field `node_id`", nullptr},
      {"screen key Id", "SetTopology",
       R"({"revision":1,"screens":[{"Id":"s","node_id":"n","x":0,"y":0,"width":1,"height":1,)"
       R"("size_source":"Manual"}]})",
       "missing field `id`", nullptr},
      {"screen as the payload's entry", "SetTopology",
       R"({"revision":1,"screens":[{"screen":{},"active":true}]})", "missing field `id`", nullptr},
      {"system twice", "SetTopology", R"({"revision":1,"screens":[{"system":null,"system":null}]})",
       "duplicate field `system`", nullptr},
      {"screen of eight elements", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null]]})",
       "invalid length 8, expected struct Screen with 13 elements", nullptr},
      {"screen of six elements", "SetTopology", R"({"revision":1,"screens":[["s","n",0,0,1,1]]})",
       "invalid length 6, expected struct Screen with 13 elements", nullptr},
      {"screen of thirteen", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"Manual",1920,1080,1.5,null]]})",
       "ok", nullptr},
      {"screen of fourteen", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"Manual",1,1,1,null,0]]})",
       "trailing characters", "invalid length 14, expected 13 elements in sequence"},
      {"pixel width 1920.0", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"Manual",1920.0]]})",
       "invalid type: floating point `1920.0`, expected u32", nullptr},
      {"pixel width 1.92e3", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"Manual",1.92e3]]})",
       "invalid type: floating point `1920.0`, expected u32", nullptr},
      {"pixel width negative", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"Manual",-1]]})",
       "invalid value: integer `-1`, expected u32", nullptr},
      {"pixel width too large", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"Manual",4294967296]]})",
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {"system without members", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"Manual",1,1,1,)"
       R"({"bounds":[0,0,1,1],"primary":true}]]})",
       "missing field `members`", nullptr},
      {"primary a number", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"Manual",1,1,1,)"
       R"({"bounds":[0,0,1,1],"members":[],"primary":1}]]})",
       "invalid type: integer `1`, expected a boolean", nullptr},
      {"size source lower case", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,"manual"]]})",
       "unknown variant `manual`, expected one of `Reported`, `Manual`, `Assumed`", nullptr},
      {"size source holding {}", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,{"Manual":{}}]]})",
       "invalid type: map, expected unit", "ok"},
      {"size source with no key", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,{}]]})", "expected value",
       "invalid value: map, expected map with a single key"},
      {"size source a number", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,2]]})", "expected value",
       "invalid type: integer `2`, expected string or map"},
      {"size source key not a string", "SetTopology",
       R"({"revision":1,"screens":[["s","n",0,0,1,1,null,null,{2:null}]]})", "key must be a string",
       nullptr},
      {"size needs both numbers", "ResizeScreen",
       R"({"screen":"s","origin":[0,0],"size":{"width":1}})", "missing field `height`", nullptr},
      // Request argument records.
      {"move of three", "ArrangeScreen", R"(["s1",[10,20],5])", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"move of one", "ArrangeScreen", R"(["s1"])",
       "invalid length 1, expected struct ScreenMove with 2 elements", nullptr},
      {"resize of two", "ResizeScreen", R"(["s1",[0,0]])",
       "invalid length 2, expected struct ScreenResize with 3 elements", nullptr},
      {"move empty", "ArrangeScreen", "{}", "missing field `screen`", nullptr},
      {"move without origin", "ArrangeScreen", R"({"screen":"s1"})", "missing field `origin`",
       nullptr},
      {"move key Screen", "ArrangeScreen", R"({"Screen":"s1","origin":{"x":0,"y":0}})",
       "missing field `screen`", nullptr},
      {"move key escaped", "ArrangeScreen", R"({"scr\u0065en":"s1","origin":{"x":0,"y":0}})", "ok",
       nullptr},
      {"move screen twice", "ArrangeScreen",
       R"({"screen":"a","screen":"b","origin":{"x":0,"y":0}})", "duplicate field `screen`",
       nullptr},
      {"move unknown key twice", "ArrangeScreen",
       R"({"z":1,"screen":"a","z":2,"origin":{"x":0,"y":0}})", "ok", nullptr},
      {"access empty array", "SetNetworkAccess", "[]", "ok", nullptr},
      {"access private null", "SetNetworkAccess", R"({"private":null})",
       "invalid type: null, expected a boolean", nullptr},
      {"access of three", "SetNetworkAccess", "[true,false,true]", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"policy half", "SetClipboardSharing", R"({"relay":true})", "missing field `relay_concealed`",
       nullptr},
      {"policy relay a number", "SetClipboardSharing", R"({"relay":1,"relay_concealed":false})",
       "invalid type: integer `1`, expected a boolean", nullptr},
      // Palette edits.
      {"edit data first", "EditPalettes",
       R"({"portal":"a","edit":{"data":"Warm","type":"Select","z":[1]}})", "ok", nullptr},
      {"rename without name", "EditPalettes",
       R"({"portal":"a","edit":{"type":"Rename","data":{"palette":"W"}}})", "missing field `name`",
       nullptr},
      {"rename name twice", "EditPalettes",
       R"({"portal":"a","edit":{"type":"Rename","data":{"palette":"W","name":"a","name":"b"}}})",
       "duplicate field `name`", nullptr},
      {"remove without data", "EditPalettes", R"({"portal":"a","edit":{"type":"Remove"}})",
       "missing field `data`", nullptr},
      {"edit with data only", "EditPalettes", R"({"portal":"a","edit":{"data":"W"}})",
       "missing field `type`", nullptr},
      {"edit empty", "EditPalettes", R"({"portal":"a","edit":{}})", "missing field `type`",
       nullptr},
      {"edit lower case", "EditPalettes", R"({"portal":"a","edit":{"type":"select","data":"W"}})",
       "unknown variant `select`, expected one of `Select`, `SetRandom`, `SetEnabled`, "
       "`SetColors`, `Reset`, `Add`, `Rename`, `Remove`",
       nullptr},
      {"set enabled as array", "EditPalettes",
       R"({"portal":"a","edit":{"type":"SetEnabled","data":["W",true]}})",
       "invalid type: sequence, expected struct variant PaletteEdit::SetEnabled", nullptr},
      {"edit array", "EditPalettes", R"({"portal":"a","edit":["SetRandom",true]})", "ok", nullptr},
      {"edit array of one", "EditPalettes", R"({"portal":"a","edit":["SetRandom"]})",
       "invalid length 1, expected adjacently tagged enum PaletteEdit", nullptr},
      {"edit a string", "EditPalettes", R"({"portal":"a","edit":"Select"})",
       "invalid type: string \"Select\", expected adjacently tagged enum PaletteEdit", nullptr},
      {"edit named by index", "EditPalettes", R"({"portal":"a","edit":[7,"W"]})",
       "invalid type: integer `7`, expected variant identifier", "ok"},
      {"edit index too large", "EditPalettes", R"({"portal":"a","edit":[8,"W"]})",
       "invalid type: integer `8`, expected variant identifier",
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"edit type holding {}", "EditPalettes",
       R"({"portal":"a","edit":{"type":{"Select":{}},"data":"W"}})",
       "invalid type: map, expected unit", "ok"},
      {"colour of four", "EditPalettes",
       R"({"portal":"a","edit":{"type":"Add","data":{"name":"N","colors":{"a":[1,2,3,4]}}}})",
       "trailing characters", "invalid length 4, expected 3 elements in sequence"},
      {"colour of two", "EditPalettes",
       R"({"portal":"a","edit":{"type":"Add","data":{"name":"N","colors":{"a":[1,2]}}}})",
       "invalid length 2, expected an array of length 3", nullptr},
      {"colour 256", "EditPalettes",
       R"({"portal":"a","edit":{"type":"SetColors","data":{"palette":"W","colors":{"a":[1,2,256]}}}})",
       "invalid value: integer `256`, expected u8", nullptr},
      // Text and numbers.
      {"float out of range", "SetHopSettings", R"({"hop_speed":1e400})", "number out of range",
       nullptr},
      {"raw tab", "JoinMesh", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string", nullptr},
      {"high surrogate alone", "JoinMesh", R"("\ud800")", "unexpected end of hex escape", nullptr},
      {"low surrogate alone", "JoinMesh", R"("\udc00")", "lone leading surrogate in hex escape",
       nullptr},
      {"leading zero", "ApproveJoin", "01", "invalid number", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(type_first(c.type, c.data)), c.streaming) << c.name << " (type first)";
    EXPECT_EQ(message(data_first(c.type, c.data)), c.held ? c.held : c.streaming)
        << c.name << " (data first)";
  }
}

TEST(Requests, ValuesAsRead) {
  auto read = [](std::string_view type, std::string_view data) {
    auto frame = RequestFrame::from_json(type_first(type, data));
    EXPECT_TRUE(frame) << frame.error().text();
    return frame ? frame->request : IpcRequest{};
  };
  EXPECT_EQ(std::get<r::SetPortalStyle>(
                read("SetPortalStyle", R"({"portal":"a","values":{"b":1,"a":2,"b":3}})"))
                .values,
            (std::map<std::string, double>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(std::get<r::SetHopSettings>(read("SetHopSettings",
                                             R"({"hop_speed":1e-400,"system_transitions":true,)"
                                             R"("corner_drift":true,"corner_tilt":true,)"
                                             R"("physical_portal_size":true})"))
                .hop_speed,
            0.0);
  EXPECT_EQ(std::get<r::JoinMesh>(read("JoinMesh", R"("\ud83d\ude00")")).address,
            "\xF0\x9F\x98\x80");
  // The Configurator's absent text: the request is read, and the handler judges the address.
  EXPECT_EQ(std::get<r::JoinMesh>(read("JoinMesh", "null")).address, std::nullopt);
  EXPECT_EQ(std::get<r::SetNetworkAccess>(read("SetNetworkAccess", "[false]")).setting,
            (domain::NetworkAccessSetting{false, false}));
  EXPECT_EQ(std::get<r::SetNetworkAccess>(read("SetNetworkAccess", "{}")).setting,
            (domain::NetworkAccessSetting{true, false}));
  EXPECT_EQ(std::get<r::EditPalettes>(read("EditPalettes",
                                           R"({"portal":"a","edit":{"type":"SetColors","data":)"
                                           R"({"palette":"W","colors":{"b":[1,1,1],"a":[2,2,2],)"
                                           R"("b":[3,3,3]}}}})"))
                .edit,
            (domain::PaletteEdit{
                domain::palette_edit::SetColors{"W", {{"a", {2, 2, 2}}, {"b", {3, 3, 3}}}}}));

  // A Screen array fills its trailing fields in order; an object with nulls reads as without.
  auto screens = std::get<r::SetTopology>(
                     read("SetTopology",
                          R"({"revision":1,"screens":[["s","n",3,-1,0.5,1,{"width":1,"height":2},)"
                          R"(null,"Manual",1920,1080],{"id":"s","node_id":"n","x":0,"y":0,)"
                          R"("width":1,"height":1,"size_source":"Reported","reported_size":null,)"
                          R"("manual_size":null,"pixel_width":null,"pixel_height":null,)"
                          R"("scale_factor":null,"system":null}]})"))
                     .topology.screens;
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].x, 3.0);
  EXPECT_EQ(screens[0].y, -1.0);
  EXPECT_EQ(screens[0].reported_size, (domain::SizeMm{1, 2}));
  EXPECT_EQ(screens[0].pixel_width, 1920u);
  EXPECT_EQ(screens[0].pixel_height, 1080u);
  EXPECT_EQ(screens[0].scale_factor, std::nullopt);
  domain::Screen bare;
  bare.id = "s";
  bare.node_id = "n";
  bare.width = 1;
  bare.height = 1;
  bare.size_source = domain::SizeSource::Reported;
  EXPECT_EQ(screens[1], bare);
}

TEST(Requests, FrameEnvelope) {
  struct Case {
    const char* name;
    const char* body;
    const char* result;  // "ok" or the whole failure text
  };
  const Case cases[] = {
      {"request first, extra key", R"({"request":{"type":"Ping"},"id":5,"x":[1,{}],"x":2})", "ok"},
      {"array form", R"([5,{"type":"Ping"}])", "ok"},
      {"white space after", "{\"id\":5,\"request\":{\"type\":\"Ping\"}}\r\n \t", "ok"},
      {"id negative", R"({"request":{"type":"Ping"},"id":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {"id 5.0", R"({"request":{"type":"Ping"},"id":5.0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 35"},
      {"id a string", R"({"request":{"type":"Ping"},"id":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 35"},
      {"id twice", R"({"id":5,"id":5,"request":{"type":"Ping"}})",
       "duplicate field `id` at line 1 column 12"},
      {"array of one", "[5]",
       "invalid length 1, expected struct RequestFrame with 2 elements at line 1 column 3"},
      {"neither key", R"({"x":1})", "missing field `id` at line 1 column 7"},
      {"no request", R"({"id":1})", "missing field `request` at line 1 column 8"},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing byte", "{\"id\":5,\"request\":{\"type\":\"Ping\"}} x",
       "trailing characters at line 1 column 36"},
      {"text ends in the request", R"({"id":1,"request":{"type":"Ping",)",
       "EOF while parsing a value at line 1 column 33"},
      {"text ends in the type object", R"({"id":1,"request":{"type":{)",
       "EOF while parsing an object at line 1 column 27"},
      {"byte-order mark", "\xEF\xBB\xBF{\"id\":5,\"request\":{\"type\":\"Ping\"}}",
       "expected value at line 1 column 1"},
      {"a string", R"("x")",
       "invalid type: string \"x\", expected struct RequestFrame at line 1 column 3"},
      // A failure of held data is placed after the tag, or after the brace that alone follows.
      {"held data placed", "{\"id\":1,\"request\":{\"data\":\"x\",\"type\":\"SetLanDiscovery\" }}",
       "invalid type: string \"x\", expected a boolean at line 1 column 56"},
      {"held data placed after tag",
       "{\"id\":1,\"request\":{\"data\":\"x\",\"type\":\"SetLanDiscovery\",\"z\":0}}",
       "invalid type: string \"x\", expected a boolean at line 1 column 54"},
      {"type-first data placed",
       "{\"id\":1,\"request\":{\"type\":\"SetLanDiscovery\",\n\"data\":\"x\"}}",
       "invalid type: string \"x\", expected a boolean at line 2 column 10"},
  };
  for (const auto& c : cases) {
    auto frame = RequestFrame::from_json(c.body);
    EXPECT_EQ(frame ? "ok" : frame.error().text(), c.result) << c.name;
  }
  auto frame = RequestFrame::from_json(R"({"request":["Ping",null],"id":5})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 5u);
  EXPECT_TRUE(std::holds_alternative<r::Ping>(frame->request));
}

// The frame object and the request object are two of the 127 levels; held data counts in full,
// a skipped value not at all.
TEST(Requests, NestingLimit) {
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_EQ(message(frame_of(R"({"type":"Ping","z":)" + nested(200) + "}")), "ok");
  EXPECT_EQ(message(frame_of(R"({"data":)" + nested(125) + R"(,"type":"Ping"})")),
            "invalid type: sequence, expected unit variant IpcRequest::Ping");
  EXPECT_EQ(message(frame_of(R"({"data":)" + nested(126) + R"(,"type":"Ping"})")),
            "recursion limit exceeded");
  EXPECT_EQ(
      message(frame_of(R"({"data":{"z":)" + nested(124) + R"(},"type":"SetCrossingPreview"})")),
      "ok");
  EXPECT_EQ(
      message(frame_of(R"({"data":{"z":)" + nested(125) + R"(},"type":"SetCrossingPreview"})")),
      "recursion limit exceeded");
}

}  // namespace
}  // namespace quillmere::ipc
