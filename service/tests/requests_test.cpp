#include "quillmere/service/requests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "quillmere/base/log.hpp"
#include "quillmere/base/sync/poisoned_lock.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/removal.hpp"
#include "quillmere/service/status.hpp"
#include "service_fixture.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
namespace r = ipc::request;
using mesh::testing::local;
using testing::describe;

constexpr const char* connection_kind =
    "Error other: This request belongs to a Configurator connection";
constexpr const char* start_to_join = "Error mesh_stopped: Start the Node to join a Mesh";
constexpr const char* no_package =
    "Error other: This Node has no usable package for the Portal \"nope\"";
constexpr const char* not_in_topology = "Error other: The Screen is no longer in the Topology";

struct Case {
  const char* name;
  ipc::IpcRequest request;
  const char* stopped;
  const char* running;  // nullptr: as stopped
};

// Every kind once, in the variant's order (RemoveNode last, as it ends the service's Node for
// good).
std::vector<Case> all_kinds() {
  domain::Topology empty;
  return {
      {"Ping", r::Ping{}, "Pong", nullptr},
      {"Subscribe", r::Subscribe{}, connection_kind, nullptr},
      {"GetStatus", r::GetStatus{}, "Status", nullptr},
      {"GetNodeConfig", r::GetNodeConfig{}, "NodeConfig", nullptr},
      {"SetListenAddress", r::SetListenAddress{local(4100)}, "Ok", nullptr},
      {"SetLanDiscovery", r::SetLanDiscovery{false}, "Ok", nullptr},
      {"SetCrashReporting", r::SetCrashReporting{true}, "Ok", nullptr},
      {"SetLayoutToggleOverride", r::SetLayoutToggleOverride{domain::Chord{30, 2}}, "Ok", nullptr},
      {"GetMeshSettings", r::GetMeshSettings{}, "MeshSettings", nullptr},
      {"SetClipboardSharing", r::SetClipboardSharing{{false, false}}, "Ok", nullptr},
      {"SetHopSettings", r::SetHopSettings{900, true, false, true, false}, "Ok", nullptr},
      {"SetPortalChoice", r::SetPortalChoice{domain::PortalChoiceMode::same, "spiral"}, "Ok",
       nullptr},
      {"SetFavourite", r::SetFavourite{"spiral", true}, "Ok", nullptr},
      {"EditPalettes", r::EditPalettes{"nope", domain::PaletteEdit{}}, no_package, nullptr},
      {"SetPortalStyle", r::SetPortalStyle{"nope", {}}, no_package, nullptr},
      {"ResetPortalStyle", r::ResetPortalStyle{"spiral"}, "Ok", nullptr},
      {"ReloadPortals", r::ReloadPortals{}, "Ok", nullptr},
      {"GetPortalProgram", r::GetPortalProgram{"nope"},
       "Error portal_not_found: No local package has this Portal key", nullptr},
      {"GetTopology", r::GetTopology{}, "Topology", nullptr},
      {"SetTopology", r::SetTopology{empty}, "Ok", nullptr},
      {"ArrangeScreen", r::ArrangeScreen{{"s", {}}}, "Error other: The Screen is no longer active",
       nullptr},
      {"ResizeScreen", r::ResizeScreen{{"s", {}, {}}}, not_in_topology, nullptr},
      {"ResetScreenSize", r::ResetScreenSize{"s"}, not_in_topology, nullptr},
      {"ForgetScreen", r::ForgetScreen{"gone"},
       "Error screen_not_found: The Screen is no longer in the Topology", nullptr},
      {"MoveNode", r::MoveNode{"desk", {10, 0}}, "Ok", nullptr},
      {"SetCrossingPreview", r::SetCrossingPreview{}, connection_kind, nullptr},
      {"StartMesh", r::StartMesh{}, "Ok", nullptr},
      {"StopMesh", r::StopMesh{}, "Ok", nullptr},
      {"ListMembers", r::ListMembers{}, "Members", nullptr},
      {"RemoveMember", r::RemoveMember{"nobody"},
       "Error removal_failed: nobody is not a member of this Mesh", nullptr},
      {"LeaveMesh", r::LeaveMesh{},
       "Error removal_failed: Start the Node so the other members learn that it leaves", "Ok"},
      {"JoinMesh", r::JoinMesh{"not an address!"},
       "Error invalid_address: Enter a valid hostname or IP address and optional port", nullptr},
      {"CancelJoin", r::CancelJoin{}, "Ok", nullptr},
      {"ListJoinRequests", r::ListJoinRequests{}, "JoinRequests", nullptr},
      {"ApproveJoin", r::ApproveJoin{7}, start_to_join,
       "Error join_request_ended: The join request expired or was withdrawn"},
      {"RejectJoin", r::RejectJoin{7}, start_to_join,
       "Error join_request_ended: The join request expired or was withdrawn"},
      {"ListDiscoveredNodes", r::ListDiscoveredNodes{}, "DiscoveredNodes", nullptr},
      {"JoinDiscoveredNode", r::JoinDiscoveredNode{"far"}, start_to_join,
       "Error discovery_lost: far is no longer visible on the LAN"},
      {"OpenJoinRequest", r::OpenJoinRequest{1, "00"}, "OpenedJoinRequest", nullptr},
      {"RequestElevation", r::RequestElevation{}, connection_kind, nullptr},
      {"GrantElevation", r::GrantElevation{"n"}, connection_kind, nullptr},
      {"GrantAuthorizedElevation", r::GrantAuthorizedElevation{"n", "a"}, connection_kind, nullptr},
      {"DropElevation", r::DropElevation{}, connection_kind, nullptr},
      {"GetNetworkAccess", r::GetNetworkAccess{}, "NetworkAccess", nullptr},
      {"SetNetworkAccess", r::SetNetworkAccess{{true, true}},
       "Error unsupported: This Node does not manage the firewall", nullptr},
      {"RemoveNode", r::RemoveNode{}, "Ok", nullptr},
  };
}

// Puts the Node of the service in the state the case needs.
void make_running(testing::Services& services, const std::shared_ptr<ServiceState>& state,
                  bool running) {
  if (services.running(state) == running) return;
  auto change = [](std::shared_ptr<ServiceState> s, bool run) -> asio::awaitable<bool> {
    if (run) {
      auto starting = start_node(s);
      auto started = co_await std::move(starting);
      co_return started.has_value();
    }
    auto locking = s->node_slot.lock();
    auto slot = co_await std::move(locking);
    auto stopping = stop_node(*slot);
    co_await std::move(stopping);
    co_return true;
  };
  ASSERT_TRUE(services.mesh.run(change(state, running)));
}

TEST(RequestHandler, EveryKindAnswersOnceWithTheNodeStoppedAndRunning) {
  base::log::TestSink sink;
  const auto cases = all_kinds();
  std::set<std::size_t> kinds;
  for (const Case& c : cases) kinds.insert(c.request.index());
  ASSERT_EQ(kinds.size(), std::variant_size_v<ipc::IpcRequest>);  // every kind once
  for (const bool running : {false, true}) {
    testing::Services services;
    auto& desk = services.start("desk", 4001);
    for (const Case& c : cases) {
      make_running(services, desk.state, running);
      const char* expected = running && c.running ? c.running : c.stopped;
      EXPECT_EQ(describe(services.ask(desk.state, c.request)), expected)
          << c.name << (running ? " (running)" : " (stopped)");
    }
  }
}

// A firewall that records each reconcile pass with what the change counter and the replica showed
// at that moment.
class RecordingFirewall final : public Firewall {
 public:
  std::string program_path() const override { return "quillmere-core"; }
  AccessResult<FirewallState> state() override { return FirewallState{}; }
  AccessResult<std::vector<FirewallRule>> rules() override { return rules_; }
  AccessResult<std::vector<FirewallRule>> rules_named(const std::vector<std::string>&) override {
    if (on_reconcile) on_reconcile();
    return rules_;
  }
  AccessResult<> add_rule(const FirewallRule& rule) override {
    rules_.push_back(rule);
    return {};
  }
  AccessResult<> remove_rule(const std::string& name) override {
    std::erase_if(rules_, [&](const FirewallRule& r) { return r.name == name; });
    return {};
  }
  std::function<void()> on_reconcile;

 private:
  std::vector<FirewallRule> rules_;
};

class FirewallBackend final : public NetworkAccessBackend {
 public:
  explicit FirewallBackend(std::shared_ptr<RecordingFirewall> firewall)
      : firewall_(std::move(firewall)) {}
  std::string computer_name() override { return "DESK"; }
  AccessResult<std::vector<AdapterNetwork>> networks() override {
    return std::vector<AdapterNetwork>{{"eth0",
                                        {base::SocketAddr::v4({10, 0, 0, 5}, 0)},
                                        "Office",
                                        NetworkCategory::domain_authenticated}};
  }
  std::shared_ptr<Firewall> firewall() override { return firewall_; }
  std::unique_ptr<network::ChangeSubscription> watch_network_changes() override { return nullptr; }

 private:
  std::shared_ptr<RecordingFirewall> firewall_;
};

TEST(RequestHandler, TheReplyComesAfterTheChangeTheReconcileAndTheBump) {
  std::vector<std::string> log;
  auto firewall = std::make_shared<RecordingFirewall>();
  testing::Services services;
  auto& desk = services.start("desk", 4001, [&](StartOptions& o) {
    o.network_access = std::make_shared<FirewallBackend>(firewall);
  });
  const auto state = desk.state;
  services.mesh.advance(std::chrono::seconds(1));  // the network task's first pass
  auto changes = subscribe_changes(*state);
  firewall->on_reconcile = [&] {
    log.push_back(fmt::format("reconcile: hop speed {}, changed {}",
                              state->replica->view()->hop_speed, changes.has_changed()));
  };
  auto request = [](std::shared_ptr<ServiceState> s, std::vector<std::string>& log,
                    base::async::WatchReceiver<std::uint64_t>& changes) -> asio::awaitable<bool> {
    auto handling =
        requests::handle_connection_request(s, r::SetHopSettings{1200, true, true, false, false});
    auto response = co_await std::move(handling);
    log.push_back(
        fmt::format("reply {}: changed {}", testing::describe(response), changes.has_changed()));
    co_return true;
  };
  services.mesh.run(request(state, log, changes));
  EXPECT_EQ(log, (std::vector<std::string>{"reconcile: hop speed 1200, changed false",
                                           "reply Ok: changed true"}));
}

TEST(RequestHandler, SetNetworkAccessReconcilesAtOnceAndAnswersTheNewState) {
  auto firewall = std::make_shared<RecordingFirewall>();
  testing::Services services;
  auto& desk = services.start("desk", 4001, [&](StartOptions& o) {
    o.network_access = std::make_shared<FirewallBackend>(firewall);
  });
  auto answer = services.ask(desk.state, r::SetNetworkAccess{{false, true}});
  ASSERT_TRUE(std::holds_alternative<ipc::payload::NetworkAccess>(answer)) << describe(answer);
  const auto& access = std::get<ipc::payload::NetworkAccess>(answer).access;
  EXPECT_TRUE(access.managed);
  EXPECT_EQ(access.setting, (domain::NetworkAccessSetting{false, true}));
  ASSERT_EQ(access.networks.size(), 1u);
  // A domain network follows the private setting, which is now off.
  EXPECT_EQ(access.networks[0].access, ipc::InboundAccess::blocked_by_setting);
  EXPECT_EQ(firewall->rules().value().size(), 1u);  // only the public rule
  EXPECT_EQ(firewall->rules().value()[0].name, network_access::public_rule_name);
  EXPECT_EQ(node_config(*desk.state).network_access, (domain::NetworkAccessSetting{false, true}));
}

TEST(RequestHandler, AStoppedNodeShowsTheStoppedStatusAndAFailedStartEnded) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  ASSERT_EQ(describe(services.ask(desk.state, r::StopMesh{})), "Ok");
  auto answer = services.ask(desk.state, r::GetStatus{});
  const auto& s = std::get<ipc::payload::Status>(answer).status;
  EXPECT_EQ(s.node_id, "desk");
  EXPECT_EQ(s.mesh_phase, ipc::MeshPhase(ipc::mesh_phase::Stopped{}));
  EXPECT_FALSE(s.mesh_running);
  EXPECT_FALSE(s.paired);
  EXPECT_EQ(s.capture, (ipc::CaptureStatus{ipc::Accessibility::unknown, false}));
  EXPECT_EQ(s.listen_addr, std::nullopt);
  EXPECT_EQ(s.join, std::nullopt);
  EXPECT_EQ(s.input_source, std::nullopt);
  EXPECT_EQ(s.message, std::nullopt);
  EXPECT_EQ(s.layout_toggle,
            (ipc::LayoutToggleView{std::nullopt, domain::Chord{44, 8}, domain::Chord{44, 8}}));

  auto members = std::get<ipc::payload::Members>(services.ask(desk.state, r::ListMembers{}));
  ASSERT_EQ(members.members.size(), 1u);
  EXPECT_TRUE(members.members[0].online);
  EXPECT_TRUE(members.members[0].this_node);
  EXPECT_EQ(members.members[0].fingerprint.size(), 12u);

  // A start that fails shows as Ended with its text, until the next start succeeds.
  {
    auto slot_holder = fs::path(desk.data_dir() / "identity.json");
    fs::remove(slot_holder);
    fs::create_directory(slot_holder);
  }
  const std::string failed = describe(services.ask(desk.state, r::StartMesh{}));
  EXPECT_EQ(failed.rfind("Error other: identity: ", 0), 0u) << failed;
  fs::remove(desk.data_dir() / "identity.json");
  // "identity: ..." refuses before the start and so is not the stop reason.
  auto after = std::get<ipc::payload::Status>(services.ask(desk.state, r::GetStatus{})).status;
  EXPECT_EQ(after.mesh_phase, ipc::MeshPhase(ipc::mesh_phase::Stopped{}));
  EXPECT_EQ(describe(services.ask(desk.state, r::StartMesh{})), "Ok");
  after = std::get<ipc::payload::Status>(services.ask(desk.state, r::GetStatus{})).status;
  EXPECT_EQ(after.mesh_phase, ipc::MeshPhase(ipc::mesh_phase::Listening{}));
  EXPECT_TRUE(after.mesh_running);
  EXPECT_EQ(after.listen_addr, local(4001));
}

// The Configurator sends null for an address left empty: answered as an address it cannot use.
TEST(RequestHandler, JoinMeshWithoutAnAddressIsAnInvalidAddress) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  for (const auto& address : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(describe(services.ask(desk.state, r::JoinMesh{address})),
              "Error invalid_address: Enter a valid hostname or IP address and optional port");
}

TEST(RequestHandler, StopMeshLastsAcrossARestartAndStartMeshEndsIt) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  ASSERT_EQ(describe(services.ask(desk.state, r::StopMesh{})), "Ok");
  EXPECT_TRUE(fs::exists(desk.data_dir() / node_stopped_marker));
  auto again = services.restart(desk);
  EXPECT_FALSE(services.running(again));
  EXPECT_EQ(describe(services.ask(again, r::StartMesh{})), "Ok");
  EXPECT_TRUE(services.running(again));
  EXPECT_FALSE(fs::exists(desk.data_dir() / node_stopped_marker));
  again = services.restart(desk);
  EXPECT_TRUE(services.running(again));
}

// A StartMesh whose start fails keeps the Node stopped across restarts: the marker goes only
// once the Node runs.
TEST(RequestHandler, AFailedStartMeshKeepsTheStopMarker) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  ASSERT_EQ(describe(services.ask(desk.state, r::StopMesh{})), "Ok");
  fs::remove(desk.data_dir() / "identity.json");
  fs::create_directory(desk.data_dir() / "identity.json");
  const std::string failed = describe(services.ask(desk.state, r::StartMesh{}));
  EXPECT_EQ(failed.rfind("Error other: identity: ", 0), 0u) << failed;
  EXPECT_TRUE(fs::exists(desk.data_dir() / node_stopped_marker));
  EXPECT_FALSE(services.running(services.restart(desk)));

  fs::remove(desk.data_dir() / "identity.json");
  EXPECT_EQ(describe(services.ask(desk.state, r::StartMesh{})), "Ok");
  EXPECT_TRUE(services.running(desk.state));
  EXPECT_FALSE(fs::exists(desk.data_dir() / node_stopped_marker));
}

// A mesh.json that already holds a Screen without a usable extent (stored before its bounds were
// checked on every path) starts: that Screen is left out, named, and the Node gets a new one.
TEST(RequestHandler, AStoredScreenWithBadBoundsDoesNotStopTheStart) {
  base::log::TestSink sink;
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  auto topology = std::get<ipc::payload::Topology>(services.ask(desk.state, r::GetTopology{}));
  ASSERT_EQ(topology.topology.screens.size(), 1u);
  domain::Screen own = topology.topology.screens[0].screen;
  services.mesh.run(shutdown(std::exchange(desk.state, nullptr)));
  {
    auto replica = mesh::Replica::open(desk.data_dir() / "mesh.json", "desk");
    ASSERT_TRUE(replica) << replica.error().text();
    own.x = 1e308;
    own.y = 1e308;
    ASSERT_TRUE((*replica)->write_register(
        (*replica)->lock(), mesh::RegisterKey::screen(own.id),
        mesh::RegisterValue::screen(mesh::ScreenEntry{own, true, false, 0})));
  }
  auto again = services.restart(desk);
  EXPECT_TRUE(services.running(again));
  auto status = std::get<ipc::payload::Status>(services.ask(again, r::GetStatus{})).status;
  EXPECT_EQ(status.mesh_phase, ipc::MeshPhase(ipc::mesh_phase::Listening{}));
  const auto left_out = sink.find(base::log::Level::Warn, "quillmere_core::mesh::replica",
                                  "left out a Screen with invalid bounds");
  ASSERT_FALSE(left_out.empty());
  EXPECT_EQ(left_out[0].field("screen"), own.id);
  topology = std::get<ipc::payload::Topology>(services.ask(again, r::GetTopology{}));
  ASSERT_FALSE(topology.topology.screens.empty());
  for (const ipc::ConfiguratorScreen& s : topology.topology.screens)
    EXPECT_TRUE(s.screen.has_valid_bounds()) << s.screen.id;
}

// After RemoveNode every kind that would change something is refused, and the data folder keeps
// only what is not the Node's.
TEST(RequestHandler, RemovalLasts) {
  base::log::TestSink sink;
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  std::ofstream(desk.data_dir() / "quillmere-core-17.log") << "a log line\n";
  ASSERT_EQ(describe(services.ask(desk.state, r::RemoveNode{})), "Ok");
  EXPECT_TRUE(sink.contains(base::log::Level::Info, removal_target, "removed this Node"));
  const std::set<std::string> reads = {"Ping",
                                       "GetStatus",
                                       "GetNodeConfig",
                                       "GetMeshSettings",
                                       "GetPortalProgram",
                                       "GetTopology",
                                       "ListMembers",
                                       "ListJoinRequests",
                                       "ListDiscoveredNodes",
                                       "OpenJoinRequest",
                                       "GetNetworkAccess"};
  for (const Case& c : all_kinds()) {
    const std::string answer = describe(services.ask(desk.state, c.request));
    if (reads.contains(c.name) || answer == connection_kind) {
      EXPECT_EQ(answer.rfind("Error removal_failed", 0), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(answer, "Error removal_failed: This Node was removed") << c.name;
    }
  }
  EXPECT_FALSE(services.running(desk.state));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(desk.data_dir()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"quillmere-core-17.log"});
}

TEST(RequestHandler, APoisonedLockIsAnsweredWithItsName) {
  testing::Services services;
  auto& desk = services.start("desk", 4001);
  // Stopped first: the running Node's own tasks would end on the poisoned replica as well.
  ASSERT_EQ(describe(services.ask(desk.state, r::StopMesh{})), "Ok");
  try {
    auto held = desk.state->replica->lock();
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(describe(services.ask(desk.state, r::SetHopSettings{700, true, true, false, false})),
            "Error other: Mesh replica lock poisoned: a thread failed while holding it");
  try {
    auto held = desk.state->config.lock();
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(describe(services.ask(desk.state, r::GetNodeConfig{})),
            "Error other: config lock poisoned: a thread failed while holding it");
  // A settings update is answered with its own text.
  EXPECT_EQ(describe(services.ask(desk.state, r::SetCrashReporting{false})),
            "Error other: poisoned lock: another task failed inside");
}

// Two Nodes of one in-memory network: B asks to join A by address, A lists and opens the request
// from its link, approves it, and both see each other connected.
TEST(RequestHandler, JoinByAddressOpenTheLinkAndApprove) {
  base::log::TestSink sink;
  testing::Services services;
  auto& a = services.start("alpha", 4001);
  auto& b = services.start("bravo", 4002);
  auto joined = services.ask(b.state, r::JoinMesh{"127.0.0.1:4001"});
  ASSERT_TRUE(std::holds_alternative<ipc::payload::Join>(joined)) << describe(joined);
  const auto* waiting =
      std::get_if<ipc::join_status::Waiting>(&std::get<ipc::payload::Join>(joined).join);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->member, "alpha");
  EXPECT_EQ(waiting->code.size(), 6u);

  auto listed = std::get<ipc::payload::JoinRequests>(services.ask(a.state, r::ListJoinRequests{}));
  ASSERT_EQ(listed.requests.size(), 1u);
  const ipc::JoinRequestStatus& request = listed.requests[0];
  EXPECT_EQ(request.node_id, "bravo");
  EXPECT_EQ(request.code, waiting->code);  // both show the same code
  EXPECT_EQ(request.fingerprint.size(), 12u);

  std::string token;
  {
    auto peek = [](std::shared_ptr<ServiceState> s) -> asio::awaitable<std::string> {
      auto locking = s->node_slot.lock();
      auto slot = co_await std::move(locking);
      co_return (*slot)->connections->join_requests.peek().at(0).token;
    };
    token = services.mesh.run(peek(a.state));
  }
  auto open = [&](std::string t) {
    return std::get<ipc::payload::OpenedJoinRequest>(
               services.ask(a.state, r::OpenJoinRequest{request.id, std::move(t)}))
        .request;
  };
  const auto opened = open(token);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id, request.id);
  EXPECT_EQ(opened->node_id, "bravo");
  EXPECT_EQ(open(token + "0"), std::nullopt);
  EXPECT_EQ(open(std::string(token.size(), 'x')), std::nullopt);

  EXPECT_EQ(describe(services.ask(a.state, r::ApproveJoin{request.id})), "Ok");
  auto phase_of = [&](const std::shared_ptr<ServiceState>& s) {
    return std::get<ipc::payload::Status>(services.ask(s, r::GetStatus{})).status.mesh_phase;
  };
  auto both_connected = [&] {
    return phase_of(a.state) == ipc::MeshPhase(ipc::mesh_phase::Connected{{"bravo"}}) &&
           phase_of(b.state) == ipc::MeshPhase(ipc::mesh_phase::Connected{{"alpha"}});
  };
  for (int i = 0; i < 50 && !both_connected(); ++i)
    services.mesh.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(both_connected()) << "within 5 s";
  auto members_of = [&](const std::shared_ptr<ServiceState>& s) {
    std::vector<std::string> out;
    const auto listed = std::get<ipc::payload::Members>(services.ask(s, r::ListMembers{}));
    for (const auto& m : listed.members)
      if (m.online) out.push_back(m.node_id);
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(members_of(a.state), (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_EQ(members_of(b.state), (std::vector<std::string>{"alpha", "bravo"}));
  // An expired request is not opened, even with its token.
  services.mesh.advance(std::chrono::seconds(200));
  EXPECT_EQ(open(token), std::nullopt);
}

TEST(Status, JoinRequestsCountWholeSecondsUpAndShowTheShortFingerprint) {
  mesh::PendingJoin pending;
  pending.id = 3;
  pending.node_id = "bravo";
  pending.fingerprint.bytes.fill(0xab);
  const auto now = base::clock::TimePoint{} + std::chrono::hours(1);
  pending.deadline = now + std::chrono::milliseconds(1200);
  auto shown = join_request_status(pending, now);
  EXPECT_EQ(shown.expires_in_secs, 2u);
  EXPECT_EQ(shown.fingerprint, "abababababab");
  pending.deadline = now - std::chrono::seconds(1);
  EXPECT_EQ(join_request_status(pending, now).expires_in_secs, 0u);
}

TEST(Status, NetworkAccessOfEachNetwork) {
  using A = ipc::InboundAccess;
  const auto net = [](NetworkCategory c) { return AdapterNetwork{"eth0", {}, std::nullopt, c}; };
  struct Row {
    const char* name;
    NetworkCategory category;
    domain::NetworkAccessSetting setting;
    bool managed;
    FirewallState firewall;
    std::optional<std::string> apply_error;
    A expected;
  };
  const FirewallState on{};
  FirewallState private_off = on;
  private_off.private_enabled = false;
  FirewallState other_product = on;
  other_product.product = "Shield";
  const std::vector<Row> rows = {
      {"console backend",
       NetworkCategory::private_network,
       {true, true},
       false,
       on,
       {},
       A::unsupported},
      {"another product",
       NetworkCategory::private_network,
       {true, true},
       true,
       other_product,
       {},
       A::managed_elsewhere},
      {"profile firewall off",
       NetworkCategory::private_network,
       {true, true},
       true,
       private_off,
       {},
       A::firewall_off},
      {"domain uses private",
       NetworkCategory::domain_authenticated,
       {false, true},
       true,
       on,
       {},
       A::blocked_by_setting},
      {"unknown uses public",
       NetworkCategory::unknown,
       {true, false},
       true,
       on,
       {},
       A::blocked_by_setting},
      {"apply failed",
       NetworkCategory::public_network,
       {false, true},
       true,
       on,
       "denied",
       A::rule_failed},
      {"allowed", NetworkCategory::private_network, {true, false}, true, on, {}, A::allowed},
  };
  for (const Row& row : rows) {
    network_access::State state;
    state.networks = {net(row.category)};
    state.firewall = row.firewall;
    state.apply_error = row.apply_error;
    const auto status =
        network_access_status("DESK", row.setting, row.managed, state, std::nullopt);
    ASSERT_EQ(status.networks.size(), 1u);
    EXPECT_EQ(status.networks[0].access, row.expected) << row.name;
    EXPECT_EQ(status.managed_elsewhere, row.firewall.product.has_value() && row.managed)
        << row.name;
  }
}

}  // namespace
}  // namespace quillmere::service
