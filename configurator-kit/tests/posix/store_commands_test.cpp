// The Node store against services the test plays by hand: every command's data and failures,
// with and without a connection.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmere/configurator_kit/store.hpp"
#include "store_fixture.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::detail;
using testing::eventually;
using testing::FakeService;
using testing::Running;
using testing::Services;
using testing::start;
using testing::status;

TEST(NodeStore, WithoutAConnectionEveryOperationFailsAtOnce) {
  base::testing::ThreadPool pool(1);
  Services services(pool.io);
  NodeStore store(pool.io.get_executor(), services.connector(), 20ms);
  const std::string not_connected = "not_connected: The Configurator is not connected to the Node.";
  EXPECT_EQ(detail(pool.run(store.start_mesh_async())), not_connected);
  EXPECT_EQ(detail(pool.run(store.approve_join_async(3))), not_connected);
  EXPECT_EQ(detail(pool.run(store.arrange_screen_async("s", 1, 2))), not_connected);
  EXPECT_EQ(detail(pool.run(store.get_portal_program_async("p")).failure), not_connected);
  const std::string missing = "not_connected: The settings have not arrived yet.";
  EXPECT_EQ(detail(pool.run(store.set_hop_settings_async(1.0, {}, {}, {}, {}))), missing);
  EXPECT_EQ(detail(pool.run(store.set_clipboard_sharing_async(true, {}))), missing);
  EXPECT_EQ(detail(pool.run(store.set_network_access_async(true, {}))), missing);
  EXPECT_EQ(detail(pool.run(store.set_listen_address_async("10.0.0.1"))), missing);
  EXPECT_EQ(detail(pool.run(store.set_listen_address_async("no address"))),
            "invalid_listen_address: Not an IP address");
  EXPECT_EQ(store.state(), ConnectionState::Connecting);
  EXPECT_EQ(store.link(), NodeLink::Connecting);
}
TEST(NodeStore, CommandsSendTheirDataAndTurnAnswersIntoFailures) {
  Running r;
  r.run();
  FakeService s = r.subscribed();
  s.push(
      R"({"type":"MeshSettings","data":{"hop_speed":1.5,"system_transitions":true,"corner_drift":false,"corner_tilt":true,"physical_portal_size":false,"clipboard":{"relay":true,"relay_concealed":false}}})");
  s.push(
      R"({"type":"NodeConfig","data":{"bind":"192.168.1.10:9240","network_access":{"private":true,"public":false}}})");
  s.push(status(true));
  ASSERT_TRUE(eventually([&] { return r.store.slices().status.has_value(); }));

  struct Case {
    const char* name;
    std::function<asio::awaitable<std::optional<IpcFailure>>()> op;
    std::string request;  // the body after {"id":N,"request":
    std::string answer;
    std::string result;
  };
  NodeStore& st = r.store;
  const std::string ok = R"({"type":"Ok"})";
  const std::vector<Case> cases = {
      {"forget", [&] { return st.forget_screen_async("s1"); },
       R"({"data":"s1","type":"ForgetScreen"}})", ok, "none"},
      {"arrange", [&] { return st.arrange_screen_async("s1", 1, 2); },
       R"({"data":{"origin":{"x":1,"y":2},"screen":"s1"},"type":"ArrangeScreen"}})", ok, "none"},
      {"move", [&] { return st.move_node_async("n2", -1, 0.5); },
       R"({"data":{"delta":{"x":-1,"y":0.5},"node":"n2"},"type":"MoveNode"}})", ok, "none"},
      {"resize", [&] { return st.resize_screen_async("s1", 0, 0, 300, 200); },
       R"({"data":{"origin":{"x":0,"y":0},"screen":"s1","size":{"height":200,"width":300}},"type":"ResizeScreen"}})",
       ok, "none"},
      {"reset size", [&] { return st.reset_screen_size_async("s1"); },
       R"({"data":"s1","type":"ResetScreenSize"}})", ok, "none"},
      {"preview", [&] { return st.set_crossing_preview_async(std::nullopt); },
       R"({"data":{"preview":null},"type":"SetCrossingPreview"}})", ok, "none"},
      {"start", [&] { return st.start_mesh_async(); }, R"({"type":"StartMesh"}})", ok, "none"},
      {"stop", [&] { return st.stop_mesh_async(); }, R"({"type":"StopMesh"}})", ok, "none"},
      {"approve", [&] { return st.approve_join_async(7); }, R"({"data":7,"type":"ApproveJoin"}})",
       ok, "none"},
      {"reject", [&] { return st.reject_join_async(8); }, R"({"data":8,"type":"RejectJoin"}})", ok,
       "none"},
      {"cancel join", [&] { return st.cancel_join_async(); }, R"({"type":"CancelJoin"}})", ok,
       "none"},
      {"join discovered", [&] { return st.join_discovered_node_async("n3"); },
       R"({"data":"n3","type":"JoinDiscoveredNode"}})", R"({"type":"Join","data":{}})", "none"},
      {"join answered Ok", [&] { return st.join_mesh_async("10.0.0.2"); },
       R"({"data":"10.0.0.2","type":"JoinMesh"}})", ok,
       "unexpected_response: Unexpected response: Ok"},
      {"join without address", [&] { return st.join_mesh_async(std::nullopt); },
       R"({"data":null,"type":"JoinMesh"}})", R"({"type":"Join"})", "none"},
      {"remove member", [&] { return st.remove_member_async("n4"); },
       R"({"data":"n4","type":"RemoveMember"}})",
       R"({"type":"Error","data":{"code":"elevation_required","detail":"Unlock first"}})",
       "elevation_required: Unlock first"},
      {"leave", [&] { return st.leave_mesh_async(); }, R"({"type":"LeaveMesh"}})", ok, "none"},
      {"remove node", [&] { return st.remove_node_async(); }, R"({"type":"RemoveNode"}})", ok,
       "none"},
      {"choice",
       [&] { return st.set_portal_choice_async(PortalChoiceMode::RandomFavourite, "p1"); },
       R"({"data":{"mode":"random_favourite","portal":"p1"},"type":"SetPortalChoice"}})", ok,
       "none"},
      {"favourite", [&] { return st.set_favourite_async("p1", true); },
       R"({"data":{"portal":"p1","favourite":true},"type":"SetFavourite"}})", ok, "none"},
      {"palettes", [&] { return st.edit_palettes_async("p1", Requests::text("edit")); },
       R"({"data":{"portal":"p1","edit":"edit"},"type":"EditPalettes"}})", ok, "none"},
      {"style in ordinal key order",
       [&] {
         return st.set_portal_style_async("p1", {{"speed", 1}, {"Alpha", 0.5}, {"beta", 2}});
       },
       R"({"data":{"portal":"p1","values":{"Alpha":0.5,"beta":2,"speed":1}},"type":"SetPortalStyle"}})",
       ok, "none"},
      {"reset style", [&] { return st.reset_portal_style_async("p1"); },
       R"({"data":{"portal":"p1"},"type":"ResetPortalStyle"}})", ok, "none"},
      {"reload", [&] { return st.reload_portals_async(); }, R"({"type":"ReloadPortals"}})",
       R"({"type":"Weird"})", "unexpected_response: Unexpected response: Weird"},
      {"hop speed only", [&] { return st.set_hop_settings_async(3.0, {}, {}, {}, {}); },
       R"({"data":{"hop_speed":3,"system_transitions":true,"corner_drift":false,"corner_tilt":true,"physical_portal_size":false},"type":"SetHopSettings"}})",
       ok, "none"},
      {"clipboard", [&] { return st.set_clipboard_sharing_async({}, true); },
       R"({"data":{"relay":true,"relay_concealed":true},"type":"SetClipboardSharing"}})", ok,
       "none"},
      {"network access from the configuration",
       [&] { return st.set_network_access_async({}, true); },
       R"({"data":{"private":true,"public":true},"type":"SetNetworkAccess"}})",
       R"({"type":"NetworkAccess","data":{}})", "none"},
      {"lan discovery", [&] { return st.set_lan_discovery_async(false); },
       R"({"data":false,"type":"SetLanDiscovery"}})", ok, "none"},
      {"crash reporting", [&] { return st.set_crash_reporting_async(true); },
       R"({"data":true,"type":"SetCrashReporting"}})", ok, "none"},
      {"chord",
       [&] {
         return st.set_layout_toggle_override_async(Chord{32, 3});
       },
       R"({"data":{"chord":{"key":32,"modifiers":3}},"type":"SetLayoutToggleOverride"}})", ok,
       "none"},
      {"no chord", [&] { return st.set_layout_toggle_override_async(std::nullopt); },
       R"({"data":{"chord":null},"type":"SetLayoutToggleOverride"}})", ok, "none"},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    auto running = start(r.pool.io, c.op());
    const std::string body = s.next();
    ++id;
    EXPECT_EQ(body, "{\"id\":" + std::to_string(id) + ",\"request\":" + c.request) << c.name;
    s.answer(id, c.answer);
    EXPECT_EQ(detail(running.get()), c.result) << c.name;
  }

  // The program answer keeps its program; an error gives none and the failure.
  auto program = start(r.pool.io, st.get_portal_program_async("missing"));
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) +
                          R"(,"request":{"data":{"portal":"missing"},"type":"GetPortalProgram"}})");
  s.answer(
      id,
      R"({"type":"Error","data":{"code":"portal_not_found","detail":"No local package has this Portal key"}})");
  auto answered = program.get();
  EXPECT_FALSE(answered.program);
  EXPECT_EQ(detail(answered.failure), "portal_not_found: No local package has this Portal key");

  // The listen address: the current one (normalised) sends nothing; another one while the Mesh
  // runs is set, then the Mesh stopped and started, each after the previous answer; a failed
  // stop ends it there.
  EXPECT_EQ(detail(r.ask(st.set_listen_address_async(" 192.168.1.10 "))), "none");
  EXPECT_EQ(s.next(100ms), "");
  auto moving = start(r.pool.io, st.set_listen_address_async("10.1.1.1"));
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) +
                          R"(,"request":{"data":"10.1.1.1:9240","type":"SetListenAddress"}})");
  EXPECT_EQ(s.next(100ms), "");
  s.answer(id, ok);
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) + R"(,"request":{"type":"StopMesh"}})");
  s.answer(id, ok);
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) + R"(,"request":{"type":"StartMesh"}})");
  s.answer(id, ok);
  EXPECT_EQ(detail(moving.get()), "none");
  auto failing = start(r.pool.io, st.set_listen_address_async("[::1]:1"));
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) +
                          R"(,"request":{"data":"[::1]:1","type":"SetListenAddress"}})");
  s.answer(id, ok);
  EXPECT_EQ(testing::id_of(s.next()), ++id);
  s.answer(id, R"({"type":"Error","data":{"code":"mesh","detail":"cannot stop"}})");
  EXPECT_EQ(detail(failing.get()), "mesh: cannot stop");
  EXPECT_EQ(s.next(100ms), "");

  // A number that is not finite is never written: the request fails with a text that says so,
  // nothing reaches the Node and the connection stays as it was.
  const std::string not_finite =
      "invalid_request: The request holds a number that is not finite (NaN or infinity), so it "
      "was not sent.";
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(detail(r.ask(st.arrange_screen_async("s1", std::nan(""), 0))), not_finite);
  EXPECT_EQ(detail(r.ask(st.resize_screen_async("s1", 0, 0, inf, 200))), not_finite);
  EXPECT_EQ(detail(r.ask(st.set_portal_style_async("p1", {{"speed", -inf}}))), not_finite);
  EXPECT_EQ(s.next(100ms), "");
  EXPECT_EQ(r.store.state(), ConnectionState::Connected);

  // A request whose connection ends while it waits.
  auto waiting = start(r.pool.io, st.start_mesh_async());
  s.next();
  s.close();
  EXPECT_EQ(detail(waiting.get()),
            "not_connected: The Configurator lost its connection to the Node.");
}

}  // namespace
}  // namespace quillmere::configurator_kit
