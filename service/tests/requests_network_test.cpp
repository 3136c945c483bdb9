// The request handler with a network-access back-end: a change's reply waits for the firewall's
// reconcile, and SetNetworkAccess answers the state it left.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "one_network_backend.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/requests.hpp"
#include "service_fixture.hpp"

namespace quillmere::service {
namespace {

namespace r = ipc::request;
using testing::describe;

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

using FirewallBackend = testing::OneNetworkBackend<RecordingFirewall>;

TEST(RequestHandler, TheReplyComesAfterTheChangeTheReconcileAndTheBump) {
  std::vector<std::string> log;
  auto firewall = std::make_shared<RecordingFirewall>();
  testing::Services services;
  auto& desk = services.start("desk", 4001, [&](StartOptions& o) {
    o.network_access =
        std::make_shared<FirewallBackend>(firewall, NetworkCategory::domain_authenticated);
  });
  const auto state = desk.state;
  services.mesh.advance(std::chrono::seconds(1));  // the network task's first pass
  auto changes = subscribe_changes(*state);
  firewall->on_reconcile = [&] {
    log.push_back(fmt::format("reconcile: hop speed {}, changed {}",
                              state->replica->view()->hop_speed, changes.has_changed()));
  };
  auto request =
      [](std::shared_ptr<ServiceState> s, std::vector<std::string>& log,
         base::async::WatchReceiver<ipc::server::PartMarks>& changes) -> asio::awaitable<bool> {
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
    o.network_access =
        std::make_shared<FirewallBackend>(firewall, NetworkCategory::domain_authenticated);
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

}  // namespace
}  // namespace quillmere::service
