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

}  // namespace
}  // namespace quillmere::service
