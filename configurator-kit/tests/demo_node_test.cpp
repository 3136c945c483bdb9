// The demo Node in virtual time: its in-memory stream, the frames one demo connection writes and
// their order, the elevation handshake between demo connections, the expiry ticks, the scenario's
// answers, and the Node store running on it.

#include "quillmere/configurator_kit/demo_node.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "quillmere/base/base64.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/configurator_kit/preview_programs.hpp"
#include "spawned.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

using testing::spawned;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(DemoStream, BlocksEndsAndClosedWrites) {
  base::clock::VirtualTime time;
  asio::io_context io;
  auto [client, server] = DemoStream::create_pair();
  auto write = [&](DemoStream& s, std::string_view bytes) {
    auto f = spawned(io, s.write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size())));
    base::clock::run_ready(io);
    return f.get();
  };
  auto read = [&](DemoStream& s, std::size_t n) -> std::optional<std::string> {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(n);
    auto f = spawned(io, s.read_some(*buffer));
    base::clock::run_ready(io);
    if (!f.ready()) return std::nullopt;
    auto got = f.get();
    if (!got) return "error";
    return std::string(buffer->begin(), buffer->begin() + *got);
  };
  ASSERT_TRUE(write(*client, ""));  // an empty block delivers nothing
  ASSERT_TRUE(write(*client, "hello"));
  ASSERT_TRUE(write(*client, "!"));
  EXPECT_EQ(read(*server, 0), "");
  EXPECT_EQ(read(*server, 2), "he");
  EXPECT_EQ(read(*server, 2), "ll");
  EXPECT_EQ(read(*server, 2), "o");  // never two blocks in one read
  EXPECT_EQ(read(*server, 2), "!");
  // A read waits for the next block.
  std::vector<std::uint8_t> buffer(8);
  auto waiting = spawned(io, server->read_some(buffer));
  base::clock::run_ready(io);
  EXPECT_FALSE(waiting.ready());
  ASSERT_TRUE(write(*client, "bye"));
  ASSERT_TRUE(waiting.ready());
  EXPECT_EQ(*waiting.get(), 3u);
  ASSERT_TRUE(write(*client, "end"));
  client->close();
  EXPECT_EQ(read(*server, 8), "end");
  EXPECT_EQ(read(*server, 8), "");
  const auto refused = write(*client, "late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The demo connection is closed.");
  EXPECT_TRUE(write(*server, "unread"));  // the other end still writes; nobody reads it
  // Closing an end also ends its own read in progress.
  auto [a, b] = DemoStream::create_pair();
  auto reading = spawned(io, a->read_some(buffer));
  base::clock::run_ready(io);
  EXPECT_FALSE(reading.ready());
  a->close();
  base::clock::run_ready(io);
  ASSERT_TRUE(reading.ready());
  EXPECT_EQ(*reading.get(), 0u);
}

// A demo Node and raw demo connections to it, driven from the test thread.
struct Demo {
  base::clock::VirtualTime time;
  asio::io_context io;
  DemoNode node;

  explicit Demo(bool firewall = false)
      : node(io.get_executor(), std::nullopt, std::nullopt, firewall) {}

  struct Wire {
    Demo* demo;
    std::unique_ptr<DemoStream> client;
    std::uint64_t next_id = 1;

    Wire(Demo* d, std::unique_ptr<DemoStream> c) : demo(d), client(std::move(c)) {}
    Wire(Wire&&) = default;
    // Ends the demo connection and lets a waiting read finish before the stream goes.
    ~Wire() {
      if (!client) return;
      client->close();
      base::clock::run_ready(demo->io);
    }

    // Sends a request; its id.
    std::uint64_t send(std::string_view type, std::string_view data = {}) {
      const std::uint64_t id = next_id++;
      std::string body =
          "{\"id\":" + std::to_string(id) + ",\"request\":{\"type\":\"" + std::string(type) + "\"";
      if (!data.empty()) body += ",\"data\":" + std::string(data);
      body += "}}";
      send_body(body);
      return id;
    }
    void send_body(std::string_view body) {
      auto frame = FrameCodec::frame(body);
      auto f = spawned(demo->io, client->write_all(*frame));
      base::clock::run_ready(demo->io);
      ASSERT_TRUE(f.ready() && f.get());
    }
    // The next frame's body, none when nothing is waiting.
    std::optional<std::string> next() {
      if (!waiting.valid()) waiting = spawned(demo->io, FrameCodec::read_body_async(*client));
      base::clock::run_ready(demo->io);
      if (!waiting.ready()) return std::nullopt;
      auto got = waiting.get();
      waiting = {};
      if (!got || !*got) return std::string("<end>");
      return text_of(**got);
    }
    // Every frame waiting now.
    std::vector<std::string> drain() {
      std::vector<std::string> out;
      while (auto f = next()) {
        out.push_back(*f);
        if (*f == "<end>") break;
      }
      return out;
    }
    // A read still waiting for its frame: the next call takes its result.
    testing::Spawned<LinkResult<std::optional<Bytes>>> waiting;
  };

  Wire connect() {
    auto [client, server] = DemoStream::create_pair();
    std::shared_ptr<DemoStream> serving = std::move(server);
    base::async::spawn(io.get_executor(), "test",
                       [this, serving] { return node.serve_async(serving); });
    base::clock::run_ready(io);
    return Wire{this, std::move(client)};
  }
};

// The event type of a frame, or "response".
std::string kind(const std::string& frame) {
  auto parsed = json::parse_held(frame);
  if (!parsed) return "?";
  if (const auto* e = parsed->find("event")) return *e->find("type")->as_string();
  if (const auto* r = parsed->find("response")) return "response " + *r->find("type")->as_string();
  return "?";
}
std::vector<std::string> kinds(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(kind(f));
  return out;
}
json::HeldValue data_of(const std::string& frame) {
  auto parsed = json::parse_held(frame);
  const auto* e = parsed->find("event");
  const auto* r = e ? e : parsed->find("response");
  const auto* d = r->find("data");
  return d ? *d : json::HeldValue();
}

const std::vector<std::string> ten = {
    "Status",       "Members",    "JoinRequests",  "DiscoveredNodes", "Topology",
    "MeshSettings", "NodeConfig", "NetworkAccess", "PortalCatalogue", "AvailableUpdate"};

TEST(DemoNode, SubscribeAnswersThenPushesElevationAndTheTenSlicesInOrder) {
  Demo d;
  auto w = d.connect();
  // Before Subscribe: the response alone, none of its slices; no tick pushes anything.
  w.send("SetLanDiscovery", "true");
  EXPECT_EQ(kinds(w.drain()), std::vector<std::string>{"response Ok"});
  base::clock::advance(d.io, 121s);
  EXPECT_TRUE(w.drain().empty());
  w.send("Subscribe");
  std::vector<std::string> expected = {"response Ok", "Elevation"};
  expected.insert(expected.end(), ten.begin(), ten.end());
  const auto first = w.drain();
  EXPECT_EQ(kinds(first), expected);
  EXPECT_EQ(first[0], R"({"id":2,"response":{"type":"Ok"}})");
  EXPECT_EQ(first[1], R"({"event":{"type":"Elevation","data":{"elevated":false}}})");
  // Every frame is one the Configurator's decoder reads as its typed event.
  for (std::size_t i = 2; i < first.size(); ++i) {
    auto frame = NodeFrame::decode(first[i]);
    ASSERT_TRUE(frame.has_value()) << first[i];
    const auto& event = std::get<node_frame::Event>(frame->value).value;
    EXPECT_FALSE(std::holds_alternative<node_event::Other>(event)) << first[i];
  }
  w.send("Subscribe");
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(kinds(w.drain()), expected);
}

TEST(DemoNode, NoncesGrantOnlyAnotherConnectionOnce) {
  Demo d;
  auto asking = d.connect();
  auto granting = d.connect();
  asking.send("Subscribe");
  asking.drain();
  asking.send("RequestElevation");
  const std::string first = *data_of(asking.drain().at(0)).as_string();
  asking.send("RequestElevation");
  const std::string second = *data_of(asking.drain().at(0)).as_string();
  EXPECT_EQ(second.size(), 32u);
  for (const char c : second)
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << second;
  EXPECT_TRUE(ElevationHelper::is_nonce(second));
  EXPECT_NE(first, second);
  EXPECT_EQ(d.node.pending_grants(), 1u);

  const std::string denied = R"({"type":"Error","data":{"code":"permission_denied","detail":""}})";
  granting.send("GrantElevation", "\"" + first + "\"");
  EXPECT_EQ(granting.drain(), std::vector<std::string>{R"({"id":1,"response":)" + denied + "}"});
  // Its own nonce: refused, and still good from elsewhere.
  asking.send("GrantElevation", "\"" + second + "\"");
  EXPECT_EQ(kinds(asking.drain()), std::vector<std::string>{"response Error"});
  granting.send("GrantElevation", "42");
  EXPECT_EQ(kinds(granting.drain()), std::vector<std::string>{"response Error"});

  asking.send("ReloadPortals");
  EXPECT_EQ(data_of(asking.drain().at(0)),
            json::parse_held(
                R"({"code":"elevation_required","detail":"This action needs an elevated session"})")
                .value());
  granting.send("GrantElevation", "\"" + second + "\"");
  // The elevated connection has its event before the granting one reads its Ok.
  const auto pushed = asking.drain();
  EXPECT_EQ(pushed,
            std::vector<std::string>{R"({"event":{"type":"Elevation","data":{"elevated":true}}})"});
  EXPECT_EQ(kinds(granting.drain()), std::vector<std::string>{"response Ok"});
  granting.send("GrantElevation", "\"" + second + "\"");
  EXPECT_EQ(kinds(granting.drain()), std::vector<std::string>{"response Error"});
  EXPECT_EQ(d.node.pending_grants(), 0u);

  asking.send("ReloadPortals");
  EXPECT_EQ(kinds(asking.drain()).at(0), "response Ok");
  asking.send("DropElevation");
  EXPECT_EQ(kinds(asking.drain()), (std::vector<std::string>{"Elevation", "response Ok"}));
  asking.send("ReloadPortals");
  EXPECT_EQ(kinds(asking.drain()), std::vector<std::string>{"response Error"});

  // Closing a client ends its demo connection and its nonce.
  asking.send("RequestElevation");
  asking.drain();
  EXPECT_EQ(d.node.pending_grants(), 1u);
  asking.client->close();
  base::clock::run_ready(d.io);
  EXPECT_EQ(d.node.pending_grants(), 0u);
}

TEST(DemoNode, PortalRequestsAnswerAndPushTheCatalogue) {
  Demo d;
  auto w = d.connect();
  auto granting = d.connect();
  w.send("Subscribe");
  const auto subscribed = w.drain();
  ASSERT_EQ(kinds(subscribed).at(10), "PortalCatalogue");
  const auto catalogue = [](const std::string& frame) {
    return *data_of(frame).find("portals")->as_array();
  };
  EXPECT_EQ(catalogue(subscribed[10]).size(), 17u);

  // A program answers with no slices; the code, in Base64, is the program this build's preview
  // compiles: the Direct3D one ("DXBC") on Windows, the GLSL twin elsewhere.
  w.send("GetPortalProgram", R"({"portal":"aurora"})");
  const auto program = w.drain();
  ASSERT_EQ(kinds(program), std::vector<std::string>{"response PortalProgram"});
  const auto data = data_of(program[0]);
  EXPECT_EQ(*data.find("interface")->as_u64(), 2u);
#ifdef _WIN32
  EXPECT_EQ(*data.find("backend")->as_string(), "d3d11");
  EXPECT_TRUE(data.find("code")->as_string()->starts_with("RFhCQ"));
#else
  EXPECT_EQ(*data.find("backend")->as_string(), "glsl");
  const auto code = base::base64::decode(*data.find("code")->as_string());
  ASSERT_TRUE(code);
  EXPECT_NE(std::string(code->begin(), code->end()).find("void main"), std::string::npos);
#endif
  const auto window = json_forms::read<PreviewWindow>(*data.find("window")).value();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->depth, 100);
  EXPECT_EQ(window->span, 60);

  w.send("SetFavourite", R"({"portal":"tunnel","favourite":true})");
  const auto favoured = w.drain();
  ASSERT_EQ(kinds(favoured), (std::vector<std::string>{"response Ok", "PortalCatalogue"}));
  EXPECT_EQ(data_of(favoured[1]).find("choice")->find("favourites")->as_array()->size(), 4u);
  w.send("SetPortalStyle", R"({"portal":"aurora","values":{"reach":250}})");
  EXPECT_EQ(kinds(w.drain()), std::vector<std::string>{"response Error"});

  // Unlocked, a reload brings "comet" into the catalogue.
  w.send("RequestElevation");
  const std::string nonce = *data_of(w.drain().at(0)).as_string();
  granting.send("GrantElevation", "\"" + nonce + "\"");
  granting.drain();
  w.drain();
  w.send("ReloadPortals");
  const auto reloaded = w.drain();
  ASSERT_EQ(kinds(reloaded), (std::vector<std::string>{"response Ok", "PortalCatalogue"}));
  EXPECT_EQ(catalogue(reloaded[1]).size(), 18u);

  // A removed PC still shows its Portals but changes none.
  w.send("RemoveNode");
  w.drain();
  w.send("SetFavourite", R"({"portal":"tunnel","favourite":false})");
  EXPECT_EQ(
      data_of(w.drain().at(0)),
      json::parse_held(
          R"({"code":"other","detail":"This demo PC was removed. Restart the demo to start over."})")
          .value());
  w.send("GetPortalProgram", R"("nebula")");
  EXPECT_EQ(kinds(w.drain()), std::vector<std::string>{"response PortalProgram"});
}

TEST(DemoNode, AFrameThatDoesNotReadEndsTheConnection) {
  for (const std::string body :
       {"not json", R"({"request":{"type":"Ping"}})", R"({"id":1,"request":{"data":1}})",
        R"({"id":"1","request":{"type":"Ping"}})", R"({"id":1,"request":{"type":7}})"}) {
    Demo d;
    auto w = d.connect();
    w.send_body(body);
    EXPECT_EQ(w.drain(), std::vector<std::string>{"<end>"}) << body;
  }
  // A null type is the empty text: an unknown type, answered Ok.
  Demo d;
  auto w = d.connect();
  w.send_body(R"({"id":5,"request":{"type":null}})");
  EXPECT_EQ(w.drain(), std::vector<std::string>{R"({"id":5,"response":{"type":"Ok"}})"});
  w.send("Ping");
  EXPECT_EQ(w.drain(), std::vector<std::string>{R"({"id":1,"response":{"type":"Pong"}})"});
}

TEST(DemoNode, TheIncomingRequestExpiresOnTheFirstTickAfter120Seconds) {
  Demo d;
  auto w = d.connect();
  w.send("Subscribe");
  w.drain();
  w.send("ListJoinRequests");
  const auto listed = data_of(w.drain().at(0));
  ASSERT_EQ(listed.as_array()->size(), 1u);
  const auto& request = listed.as_array()->at(0);
  EXPECT_EQ(*request.find("display_name")->as_string(), "Kitchen Mac");
  EXPECT_EQ(*request.find("code")->as_string(), "865302");
  EXPECT_EQ(*request.find("expires_in_secs")->as_u64(), 120u);
  base::clock::advance(d.io, 119500ms);
  EXPECT_TRUE(w.drain().empty());
  base::clock::advance(d.io, 500ms);
  const auto pushed = w.drain();
  ASSERT_EQ(kinds(pushed), std::vector<std::string>{"JoinRequests"});
  EXPECT_TRUE(data_of(pushed[0]).as_array()->empty());
  base::clock::advance(d.io, 10s);
  EXPECT_TRUE(w.drain().empty());
  w.send("ApproveJoin", "3");
  EXPECT_EQ(data_of(w.drain().at(0)),
            json::parse_held(
                R"({"code":"join_request_ended","detail":"The request expired or was withdrawn"})")
                .value());
}

TEST(DemoNode, TheNodeStoreRunsOnItAndUnlocksThroughASecondDemoConnection) {
  Demo d;
  NodeStore store(d.io.get_executor(), d.node.connector(), 1s);
  auto loop =
      base::async::spawn(d.io.get_executor(), "test", [&store] { return store.run_async(); });
  base::clock::run_ready(d.io);
  ASSERT_EQ(store.state(), ConnectionState::Connected);
  const NodeSlices s = store.slices();
  ASSERT_TRUE(s.status && s.members && s.join_requests && s.discovered && s.mesh_settings &&
              s.node_config && s.network_access && s.portal_catalogue && s.available_update &&
              store.topology());
  EXPECT_EQ(s.members->size(), 5u);
  EXPECT_EQ(store.topology()->screens.size(), 8u);
  EXPECT_FALSE(store.is_elevated());
  auto unlocking = spawned(d.io, store.change_elevation_async(d.node.launcher(), false));
  base::clock::run_ready(d.io);
  ASSERT_TRUE(unlocking.ready());
  EXPECT_EQ(unlocking.get(), std::nullopt);
  EXPECT_TRUE(store.is_elevated());
  auto reloading = spawned(d.io, store.reload_portals_async());
  base::clock::run_ready(d.io);
  ASSERT_TRUE(reloading.ready());
  EXPECT_EQ(reloading.get(), std::nullopt);
  auto asking = spawned(d.io, store.get_portal_program_async("spiral"));
  base::clock::run_ready(d.io);
  ASSERT_TRUE(asking.ready());
  const auto program = asking.get();
  ASSERT_TRUE(program.program);
  EXPECT_EQ(program.program->backend, preview_backend());
  EXPECT_EQ(store.slices().portal_catalogue->portals.size(), 18u);
  auto locking = spawned(d.io, store.change_elevation_async(d.node.launcher(), false));
  base::clock::run_ready(d.io);
  ASSERT_TRUE(locking.ready());
  EXPECT_EQ(locking.get(), std::nullopt);
  EXPECT_FALSE(store.is_elevated());
  loop.abort();
  base::clock::run_ready(d.io);
}

// The scenario's answers, read straight from it.
struct Scenario {
  base::clock::VirtualTime time;
  base::clock::TimePoint now = base::clock::VirtualTime::origin;
  DemoScenario scenario{DemoClock([this] { return now; }), false, false};

  DemoReply ask(std::string type, std::string_view data = {}) {
    std::optional<json::HeldValue> held;
    if (!data.empty()) held = json::parse_held(data).value();
    return scenario.handle(DemoRequest(std::move(type), held ? &*held : nullptr));
  }
  json::HeldValue data(DemoSlice slice) {
    return *json::parse_held(scenario.message(slice)).value().find("data");
  }
};

std::string error_of(const DemoReply& r) {
  if (!r.is_error()) return "ok";
  const auto d = *json::parse_held(r.response).value().find("data");
  return *d.find("code")->as_string() + ": " + *d.find("detail")->as_string();
}

TEST(DemoScenario, StatusAtStartAndWhileStopped) {
  Scenario s;
  auto status = s.data(DemoSlice::Status);
  EXPECT_EQ(status, json::parse_held(R"({"node_id":"win","mesh_running":true,
    "mesh_phase":{"type":"Connected","data":{"members":["mac","studio","readonly"]}},
    "paired":true,"mdns_enabled":true,"mdns_active":true,
    "layout_toggle":{"override_chord":null,"detected":{"key":44,"modifiers":8},"effective":{"key":44,"modifiers":8}},
    "capture":{"accessibility":"not_required","active":true},
    "input_source":"win","focus_node":"mac","listen_addr":"0.0.0.0:9240","join":null})")
                        .value());
  EXPECT_EQ(s.ask("StopMesh").events,
            (std::vector<DemoSlice>{DemoSlice::Status, DemoSlice::Members, DemoSlice::JoinRequests,
                                    DemoSlice::DiscoveredNodes}));
  EXPECT_EQ(s.data(DemoSlice::Status), json::parse_held(R"({"node_id":"win","mesh_running":false,
    "mesh_phase":{"type":"Stopped"},"paired":false,"mdns_enabled":true,"mdns_active":false,
    "layout_toggle":{"override_chord":null,"detected":{"key":44,"modifiers":8},"effective":{"key":44,"modifiers":8}},
    "capture":{"accessibility":"unknown","active":false}})")
                                           .value());
  const auto members = s.data(DemoSlice::Members);
  for (const auto& m : *members.as_array())
    EXPECT_EQ(*m.find("online")->as_bool(), *m.find("node_id")->as_string() == "win");
  EXPECT_TRUE(s.data(DemoSlice::DiscoveredNodes).as_array()->empty());
  EXPECT_EQ(s.data(DemoSlice::NetworkAccess).find("local_name")->is_null(), true);
}

TEST(DemoScenario, GroupRequests) {
  Scenario s;
  EXPECT_EQ(error_of(s.ask("RemoveMember", R"("win")")),
            "removal_failed: The device could not be removed");
  EXPECT_EQ(error_of(s.ask("JoinDiscoveredNode", R"("mini")")),
            "already_in_mesh: Leave this group first");
  EXPECT_EQ(
      error_of(s.ask("OpenJoinRequest", R"({"id":3,"token":"7A3E9C1B5D2F8A4E6C0B3D9F1E7A5C2B"})")),
      "ok");
  EXPECT_EQ(
      s.ask("OpenJoinRequest", R"({"id":3,"token":"7A3E9C1B5D2F8A4E6C0B3D9F1E7A5C2B"})").response,
      R"({"type":"OpenedJoinRequest","data":null})");
  EXPECT_NE(
      s.ask("OpenJoinRequest", R"({"id":3,"token":"7a3e9c1b5d2f8a4e6c0b3d9f1e7a5c2b"})").response,
      R"({"type":"OpenedJoinRequest","data":null})");

  // Approving adds "tablet" and places its Screen after the right-most edge, before the
  // inactive one.
  EXPECT_EQ(s.ask("ApproveJoin", "3").events,
            (std::vector<DemoSlice>{DemoSlice::JoinRequests, DemoSlice::Members,
                                    DemoSlice::Topology, DemoSlice::Status}));
  EXPECT_EQ(error_of(s.ask("ApproveJoin", "3")),
            "join_request_ended: The request expired or was withdrawn");
  const auto topology = s.data(DemoSlice::Topology);
  EXPECT_EQ(*topology.find("revision")->as_u64(), 8u);
  const auto& screens = *topology.find("screens")->as_array();
  ASSERT_EQ(screens.size(), 9u);
  const auto& tablet = *screens[7].find("screen");
  EXPECT_EQ(*tablet.find("id")->as_string(), "6:tablet:1");
  EXPECT_NEAR(*tablet.find("x")->as_f64(), 1581.70, 0.01);
  EXPECT_EQ(*tablet.find("width")->as_u64(), 381u);
  EXPECT_DOUBLE_EQ(*tablet.find("height")->as_f64(), 238.125);
  EXPECT_EQ(*screens[8].find("screen")->find("id")->as_string(), "3:win:3");

  // Alone, a join waits for 120 s and then fails.
  EXPECT_EQ(error_of(s.ask("LeaveMesh")), "ok");
  EXPECT_EQ(s.data(DemoSlice::Topology).find("screens")->as_array()->size(), 3u);
  EXPECT_EQ(error_of(s.ask("JoinDiscoveredNode", R"("gone")")),
            "discovery_lost: The device could not be reached");
  const DemoReply joined = s.ask("JoinDiscoveredNode", R"("mini")");
  EXPECT_EQ(
      joined.response,
      R"({"type":"Join","data":{"type":"Waiting","data":{"member":"mini","address":"192.0.2.80:9240","code":"736041","expires_in_secs":120}}})");
  s.now += 119s;
  EXPECT_TRUE(s.scenario.expire().empty());
  s.now += 1s;
  EXPECT_EQ(s.scenario.expire(), std::vector<DemoSlice>{DemoSlice::Status});
  EXPECT_EQ(
      *s.data(DemoSlice::Status).find("join"),
      json::parse_held(
          R"({"type":"Failed","data":{"address":"192.0.2.80:9240","reason":{"code":"join_expired","detail":"The request expired"}}})")
          .value());
}

TEST(DemoScenario, SettingsAndRemoval) {
  Scenario s;
  struct Case {
    std::string type, data, error;
  };
  const std::vector<Case> cases = {
      {"SetHopSettings",
       R"({"hop_speed":5000,"system_transitions":true,"corner_drift":false,"corner_tilt":true,"physical_portal_size":true})",
       "ok"},
      {"SetHopSettings",
       R"({"hop_speed":1,"system_transitions":true,"corner_drift":false,"corner_tilt":true})",
       "other: Invalid request"},
      {"SetLanDiscovery", R"("yes")", "other: Invalid request"},
      {"SetNetworkAccess", R"({"private":true})", "other: Invalid request"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(s.ask(c.type, c.data)), c.error) << c.type << c.data;
  EXPECT_EQ(*s.data(DemoSlice::MeshSettings).find("hop_speed")->as_u64(), 3000u);
  s.ask(
      "SetHopSettings",
      R"({"hop_speed":-1,"system_transitions":true,"corner_drift":false,"corner_tilt":true,"physical_portal_size":true})");
  EXPECT_EQ(*s.data(DemoSlice::MeshSettings).find("hop_speed")->as_u64(), 0u);
  const auto networks = *s.data(DemoSlice::NetworkAccess).find("networks")->as_array();
  EXPECT_EQ(*networks[0].find("access")->as_string(), "blocked_by_setting");
  EXPECT_EQ(*networks[1].find("access")->as_string(), "allowed");
  const DemoReply set = s.ask("SetNetworkAccess", R"({"private":true,"public":true})");
  EXPECT_EQ(set.response, s.scenario.message(DemoSlice::NetworkAccess));
  EXPECT_EQ(set.events, (std::vector<DemoSlice>{DemoSlice::NetworkAccess, DemoSlice::NodeConfig}));

  EXPECT_EQ(error_of(s.ask("RemoveNode")), "ok");
  EXPECT_EQ(s.data(DemoSlice::Members).as_array()->size(), 1u);
  EXPECT_EQ(s.data(DemoSlice::Topology).find("screens")->as_array()->size(), 3u);
  const std::string removed = "This demo PC was removed. Restart the demo to start over.";
  EXPECT_EQ(error_of(s.ask("StartMesh")), "other: " + removed);
  EXPECT_EQ(error_of(s.ask("SetLanDiscovery", "true")), "other: " + removed);
  EXPECT_EQ(error_of(s.ask("RemoveNode")), "removal_failed: " + removed);
  for (const std::string type :
       {"SetTopology", "SetCrossingPreview", "GrantAuthorizedElevation", "Whatever"})
    EXPECT_EQ(s.ask(type), DemoReply::ok()) << type;
}

// What the demo answers a request of each kind of the pipe's table without data: the kind's own
// answer or a failure, never another kind's.
TEST(DemoScenario, EveryRequestOfThePipeGetsItsOwnAnswerOrAFailure) {
  for (const ipc::RequestRow& row : ipc::request_table) {
    // The demo Node's connection answers these itself (see NoncesGrantOnlyAnotherConnectionOnce).
    if (row.name == "RequestElevation" || row.name == "GrantElevation" ||
        row.name == "DropElevation")
      continue;
    Scenario s;
    const DemoReply reply = s.ask(std::string(row.name));
    const auto type = *json::parse_held(reply.response).value().find("type")->as_string();
    if (type != "Error") {
      EXPECT_EQ(type, row.answer) << row.name;
    }
  }
}

TEST(DemoScenario, AnotherFirewallManagesInboundAccess) {
  base::clock::VirtualTime time;
  DemoScenario scenario(std::nullopt, true, false);
  const auto access =
      *json::parse_held(scenario.message(DemoSlice::NetworkAccess)).value().find("data");
  EXPECT_EQ(*access.find("firewall_product")->as_string(), "Contoso Firewall");
  EXPECT_TRUE(*access.find("managed_elsewhere")->as_bool());
  for (const auto& n : *access.find("networks")->as_array())
    EXPECT_EQ(*n.find("access")->as_string(), "managed_elsewhere");
}

TEST(DemoNode, IsRequestedByTheExactArgumentOnly) {
  EXPECT_TRUE(DemoNode::is_requested(std::vector<std::string>{"x", "--demo"}));
  for (const std::string a : {"--Demo", "--demo ", "--demo-no-portals", "-demo"})
    EXPECT_FALSE(DemoNode::is_requested(std::vector<std::string>{a})) << a;
}

}  // namespace
}  // namespace quillmere::configurator_kit

namespace quillmere::configurator_kit {
namespace {

TEST(DemoEndpoint, ReadsAddressesPortsAndHostNames) {
  using E = DemoEndpoint;
  struct Case {
    std::string typed;
    E expected;
  };
  const std::vector<Case> cases = {
      {" 192.0.2.80 ", E::address("192.0.2.80:9240")},
      {"192.0.2.80:7000", E::address("192.0.2.80:7000")},
      {"[2001:db8::1]:7000", E::address("[2001:db8::1]:7000")},
      {"2001:db8::1", E::address("[2001:db8::1]:9240")},
      {"2001:DB8:0:0::1", E::address("[2001:db8::1]:9240")},
      {"Living-Room-Mac.LOCAL:9000", E::address("192.0.2.80:9000")},
      {"guest-laptop.local.", E::address("192.0.2.60:9240")},
      {"example.invalid", E::unknown_host("example.invalid")},
      {"example.invalid.:81", E::unknown_host("example.invalid.")},
      {"192.0.2.80:0", E::invalid()},
      {"192.0.2.80:65536", E::invalid()},
      {"192.0.2.80:", E::invalid()},
      {"192.0.2.80:+1", E::invalid()},
      {"0.0.0.0", E::invalid()},
      {"::", E::invalid()},
      {"1.2.3", E::invalid()},
      {"1.2.3.4.5", E::invalid()},
      {"-bad.local", E::invalid()},
      {"a..b", E::invalid()},
      {"", E::invalid()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DemoEndpoint::parse(c.typed), c.expected)
        << "'" << c.typed << "' gave " << DemoEndpoint::parse(c.typed).to_string();
}

TEST(DemoScenario, JoinMeshAndTheSettingsOfThisPc) {
  Scenario s;
  EXPECT_EQ(error_of(s.ask("JoinMesh", R"("192.0.2.80")")),
            "already_in_mesh: Leave this group first");
  s.ask("LeaveMesh");
  struct Case {
    std::string typed, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"("living-room-mac.LOCAL:9000")", "join_unreachable: The device could not be reached"},
           {R"("example.invalid")", "host_not_found: Could not find host example.invalid"},
           {R"("192.0.2.80:0")",
            "invalid_address: Enter a valid hostname or IP address and optional port"},
           {"7", "invalid_address: Enter a valid hostname or IP address and optional port"},
           {R"("192.0.2.80")", "ok"},
       })
    EXPECT_EQ(error_of(s.ask("JoinMesh", c.typed)), c.error) << c.typed;
  EXPECT_EQ(*s.data(DemoSlice::Status).find("join")->find("data")->find("address")->as_string(),
            "192.0.2.80:9240");

  EXPECT_EQ(error_of(s.ask("SetListenAddress", R"("0.0.0.0:8080")")),
            "other: Port 8080 is already in use by another program");
  EXPECT_EQ(error_of(s.ask("SetListenAddress", R"(" 0.0.0.0:9240 ")")),
            "other: Not a socket address");
  EXPECT_EQ(error_of(s.ask("SetListenAddress", R"("10.0.0.5:9300")")), "ok");
  EXPECT_EQ(*s.data(DemoSlice::Status).find("listen_addr")->as_string(), "10.0.0.5:9300");

  EXPECT_EQ(s.ask("SetLayoutToggleOverride", R"({"chord":{"key":65,"modifiers":2}})").events,
            (std::vector<DemoSlice>{DemoSlice::NodeConfig, DemoSlice::Status}));
  EXPECT_EQ(*s.data(DemoSlice::Status).find("layout_toggle")->find("effective"),
            json::parse_held(R"({"key":65,"modifiers":2})").value());
  EXPECT_EQ(*s.data(DemoSlice::NodeConfig).find("layout_toggle")->find("effective"),
            json::parse_held(R"({"key":44,"modifiers":8})").value());
  EXPECT_EQ(error_of(s.ask("SetLayoutToggleOverride", R"({"chord":"x"})")),
            "other: Invalid request");
}

}  // namespace
}  // namespace quillmere::configurator_kit

namespace quillmere::configurator_kit {
namespace {

TEST(DemoScenario, ScreenRequests) {
  Scenario s;
  auto screen = [&](std::string_view id) -> json::HeldValue {
    const json::HeldValue topology = s.data(DemoSlice::Topology);
    for (const auto& c : *topology.find("screens")->as_array())
      if (*c.find("screen")->find("id")->as_string() == id) return *c.find("screen");
    return {};
  };
  struct Case {
    std::string type, data, error;
  };
  const std::vector<Case> refusals = {
      {"ArrangeScreen", R"({"screen":"6:office:1","origin":{"x":1,"y":2}})",
       "other: office is not connected"},
      {"ArrangeScreen", R"({"screen":"3:win:3","origin":{"x":1,"y":2}})",
       "other: The Screen is no longer active"},
      {"ArrangeScreen", R"({"screen":"8:readonly:1","origin":{"x":1,"y":2}})",
       "other: This demo Device refuses every move"},
      {"ArrangeScreen", R"({"screen":"3:win:1"})", "other: Invalid request"},
      {"MoveNode", R"({"node":"readonly","delta":{"x":1,"y":0}})",
       "other: This demo Device refuses every move"},
      {"MoveNode", R"({"node":"gone","delta":{"x":1,"y":0}})",
       "other: The Node is no longer on the Layout canvas"},
      {"ForgetScreen", R"("3:win:1")",
       "screen_active: The Screen is connected and cannot be forgotten"},
      {"ForgetScreen", R"("9:nowhere:1")",
       "screen_not_found: The Screen is no longer in the Topology"},
      {"ResetScreenSize", R"("8:readonly:1")", "other: This demo Device refuses every move"},
  };
  for (const Case& c : refusals) EXPECT_EQ(error_of(s.ask(c.type, c.data)), c.error) << c.data;
  EXPECT_EQ(*s.data(DemoSlice::Topology).find("revision")->as_u64(), 7u);

  EXPECT_EQ(s.ask("MoveNode", R"({"node":"win","delta":{"x":10,"y":0}})").events,
            std::vector<DemoSlice>{DemoSlice::Topology});
  EXPECT_EQ(*screen("3:win:1").find("x")->as_u64(), 10u);
  EXPECT_EQ(*screen("3:win:2").find("x")->as_u64(), 821u);
  EXPECT_EQ(*screen("3:win:3").find("x")->as_u64(), 10u);
  EXPECT_EQ(*screen("3:mac:1").find("x")->as_u64(), 508u);
  EXPECT_EQ(error_of(s.ask("ResetScreenSize", R"("6:office:2")")), "ok");
  EXPECT_EQ(*screen("6:office:2").find("size_source")->as_string(), "Reported");
  EXPECT_TRUE(screen("6:office:2").find("manual_size")->is_null());
  EXPECT_EQ(
      error_of(s.ask(
          "ResizeScreen",
          R"({"screen":"3:win:1","origin":{"x":0,"y":0},"size":{"width":600,"height":340}})")),
      "ok");
  EXPECT_EQ(*screen("3:win:1").find("size_source")->as_string(), "Manual");
  EXPECT_EQ(error_of(s.ask("ForgetScreen", R"("3:win:3")")), "ok");
  EXPECT_EQ(s.data(DemoSlice::Topology).find("screens")->as_array()->size(), 7u);
  EXPECT_EQ(*s.data(DemoSlice::Topology).find("revision")->as_u64(), 11u);
}

}  // namespace
}  // namespace quillmere::configurator_kit
