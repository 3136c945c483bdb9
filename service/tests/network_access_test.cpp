// The reconcile and the network task over the simulated firewall, in virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/service/firewall.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/windows_network_access.hpp"

namespace quillmere::service {
namespace {

using namespace std::chrono_literals;
namespace na = network_access;
namespace pf = platform::firewall;

constexpr const char* program = "C:\\Program Files\\Quillmere\\quillmere-core.exe";

// The Windows backend over the simulated system, with a change subscription the test raises.
class ScriptedBackend final : public NetworkAccessBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<pf::SimulatedFirewallSystem> system)
      : access_(std::make_shared<WindowsNetworkAccess>(program, std::move(system), [this] {
          ++network_reads;
          return AccessResult<std::vector<network::InterfaceAdapter>>(
              std::vector<network::InterfaceAdapter>{
                  {"eth0", "eth0", {base::SocketAddr::v4({10, 0, 0, 2}, 0)}}});
        })) {}
  std::string computer_name() override { return "DESK"; }
  AccessResult<std::vector<AdapterNetwork>> networks() override { return access_->networks(); }
  std::shared_ptr<Firewall> firewall() override { return access_; }
  std::unique_ptr<network::ChangeSubscription> watch_network_changes() override {
    if (!with_watcher) return nullptr;
    auto [subscription, notifier] = network::ChangeSubscription::create();
    this->notifier.emplace(std::move(notifier));
    return std::move(subscription);
  }

  bool with_watcher = true;
  std::optional<network::ChangeNotifier> notifier;
  int network_reads = 0;

 private:
  std::shared_ptr<WindowsNetworkAccess> access_;
};

class Host final : public NetworkAccessHost {
 public:
  Host(asio::io_context& io, std::shared_ptr<NetworkAccessBackend> backend)
      : io_(io), access_(std::move(backend)) {}
  bool shutting_down() const override { return shutting; }
  domain::NodeConfig node_config() const override { return config; }
  asio::awaitable<std::optional<std::uint16_t>> running_node_port() override {
    co_return running_port;
  }
  NetworkAccess& network_access() override { return access_; }
  asio::any_io_executor blocking_executor() override { return io_.get_executor(); }

  domain::NodeConfig config;
  bool shutting = false;
  std::optional<std::uint16_t> running_port;

 private:
  asio::io_context& io_;
  NetworkAccess access_;
};

class Reconcile : public ::testing::Test {
 protected:
  Reconcile() { host_.config.network_access = {true, false}; }
  ~Reconcile() override {
    if (task_.valid()) task_.abort();
    base::clock::run_ready(io_);
  }

  void reconcile(bool force = false) {
    auto task = base::async::spawn(io_, "quillmere_core::test", na::reconcile(host_, force));
    base::clock::run_ready(io_);
    ASSERT_TRUE(task.finished());
  }
  std::vector<FirewallRule> stored() const {
    std::vector<FirewallRule> out;
    for (const auto& r : system_->stored_rules()) out.push_back(windows_access::rule_of(r));
    return out;
  }
  std::size_t calls(std::string_view prefix) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        system_->calls(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  std::vector<FirewallRule> desired(bool priv, bool pub,
                                    std::set<std::uint16_t> ports = {5353, 9240}) const {
    return na::desired_rules(priv, pub, program, ports);
  }

  base::clock::VirtualTime time_;
  asio::io_context io_;
  std::shared_ptr<pf::SimulatedFirewallSystem> system_ =
      std::make_shared<pf::SimulatedFirewallSystem>();
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>(system_);
  Host host_{io_, backend_};
  base::log::TestSink logs_;
  base::async::Task task_;
};

TEST_F(Reconcile, TheRulesFollowTheSettingAndAreCheckedByNameAfterwards) {
  reconcile();
  EXPECT_EQ(stored(), desired(true, false));
  EXPECT_EQ(stored()[0].profiles, 3u);
  EXPECT_EQ(host_.network_access().state().applied_rules, desired(true, false));
  EXPECT_EQ(host_.network_access().state().networks.size(), 1u);

  const auto applies = calls("enumerate_rules");
  reconcile();
  EXPECT_EQ(calls("enumerate_rules"), applies);
  EXPECT_EQ(calls("rule_item"), 2u);
  EXPECT_EQ(calls("add_rule"), 1u);

  // The user changes the setting: the forced reconcile applies it.
  host_.config.network_access = {false, true};
  reconcile(true);
  EXPECT_EQ(stored(), desired(false, true));

  // Both off: both go, and later checks find none under the two names.
  host_.config.network_access = {false, false};
  reconcile();
  EXPECT_TRUE(stored().empty());
  const auto adds = calls("add_rule");
  reconcile();
  EXPECT_EQ(calls("add_rule"), adds);
  EXPECT_FALSE(logs_.contains(base::log::Level::Info, na::target, "changed outside"));
}

TEST_F(Reconcile, AnOutsideEditIsRestored) {
  reconcile();
  for (auto edit : {+[](pf::RuleProperties& r) { r.enabled = false; },
                    +[](pf::RuleProperties& r) { r.direction = 2; },
                    +[](pf::RuleProperties& r) { r.action = 0; }}) {
    auto rules = system_->stored_rules();
    edit(rules[0]);
    system_->set_stored_rules(rules);
    logs_.clear();
    reconcile();
    EXPECT_TRUE(
        logs_.contains(base::log::Level::Info, na::target,
                       "the Windows Firewall rules changed outside Quillmere; restoring them"));
    EXPECT_EQ(stored(), desired(true, false));
  }
  // A rule someone added to the own group under one of the names is removed as well.
  auto rules = system_->stored_rules();
  auto extra = rules[0];
  extra.name = std::string(na::public_rule_name);
  rules.push_back(extra);
  system_->set_stored_rules(rules);
  reconcile();
  EXPECT_EQ(stored(), desired(true, false));
}

TEST_F(Reconcile, ANewNodePortAppliesWithoutTheCheck) {
  reconcile();
  host_.running_port = 9300;
  reconcile();
  EXPECT_EQ(calls("rule_item"), 0u);
  EXPECT_EQ(stored(), desired(true, false, {5353, 9240, 9300}));
  EXPECT_EQ(stored()[0].local_ports, "5353,9240,9300");
}

TEST_F(Reconcile, AFailedRemovalBlocksTheReAddAndReachesTheState) {
  reconcile();
  host_.running_port = 9300;
  system_->fail(pf::Operation::remove_rule, {0x80070005, "Access is denied."});
  for (int i = 0; i < 3; ++i) reconcile();
  const std::string text =
      "Could not remove the rule Quillmere (Private networks): Access is denied.";
  auto state = host_.network_access().state();
  EXPECT_EQ(state.apply_error, text);
  EXPECT_EQ(state.applied_rules, std::nullopt);
  EXPECT_EQ(stored(), desired(true, false));  // the old rule, never a second one
  auto warned =
      logs_.find(base::log::Level::Warn, na::target, "could not apply the Windows Firewall rules");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), text);

  // A different failure is logged at once.
  system_->clear_failures();
  system_->fail(pf::Operation::enumerate_rules, {1, "RPC server unavailable"});
  reconcile();
  EXPECT_EQ(logs_.find(base::log::Level::Warn, na::target, "could not apply").size(), 2u);

  system_->clear_failures();
  reconcile();
  auto again =
      logs_.find(base::log::Level::Info, na::target, "the Windows Firewall rules apply again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].field("repeats"), "0");
  EXPECT_EQ(host_.network_access().state().apply_error, std::nullopt);
  EXPECT_EQ(stored(), desired(true, false, {5353, 9240, 9300}));
}

TEST_F(Reconcile, RepeatedFailuresAreCountedUntilTheNextSuccess) {
  system_->fail(pf::Operation::add_rule, {1, "Access is denied."});
  for (int i = 0; i < 3; ++i) reconcile();
  EXPECT_EQ(logs_.find(base::log::Level::Warn, na::target, "could not apply").size(), 1u);
  system_->clear_failures();
  reconcile();
  auto again = logs_.find(base::log::Level::Info, na::target, "apply again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].field("repeats"), "2");
}

TEST_F(Reconcile, ReadFailuresKeepTheFormerValuesAndAreLoggedOnce) {
  system_->set_profile_enabled(4, false);
  reconcile();
  EXPECT_FALSE(host_.network_access().state().firewall.public_enabled);
  system_->fail(pf::Operation::firewall_enabled, {1, "The service has not been started."});
  system_->fail(pf::Operation::network_connections, {1, "ignored"});
  for (int i = 0; i < 2; ++i) reconcile(true);
  auto warned =
      logs_.find(base::log::Level::Warn, na::target, "could not read the network access state");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "firewall: The service has not been started.");
  EXPECT_FALSE(host_.network_access().state().firewall.public_enabled);
  EXPECT_EQ(host_.network_access().state().read_failures.repeats, 1u);
}

TEST_F(Reconcile, NothingIsDoneWhileShuttingDownOrWithoutAFirewall) {
  host_.shutting = true;
  reconcile(true);
  EXPECT_TRUE(system_->calls().empty());

  Host console(io_, std::make_shared<network::UnmanagedNetworkAccess>(false));
  EXPECT_FALSE(console.network_access().managed());
  auto task = base::async::spawn(io_, "quillmere_core::test", na::reconcile(console, true));
  base::clock::run_ready(io_);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(console.network_access().state().apply_error, std::nullopt);
  auto refresh = base::async::spawn(
      io_, "quillmere_core::test", na::refresh_state(console.network_access(), io_.get_executor()));
  base::clock::run_ready(io_);
  EXPECT_TRUE(console.network_access().state().networks.empty());
  EXPECT_EQ(console.network_access().state().firewall, FirewallState{});
}

class NetworkTask : public Reconcile {
 protected:
  void start() {
    task_ = base::async::spawn(io_, "quillmere_core::test", network::network_task(host_));
    base::clock::run_ready(io_);
  }
  // Full applies (forced passes, or changed rules) and quick checks so far.
  std::size_t applies() const { return calls("enumerate_rules"); }
  std::size_t checks() const { return calls("rule_item") / 2; }
};

TEST_F(NetworkTask, ForcedPassAtStartThenAPassAtOnceAndEvery15Seconds) {
  start();
  EXPECT_EQ(applies(), 1u);
  EXPECT_EQ(checks(), 1u);
  base::clock::advance(io_, 14s);
  EXPECT_EQ(checks(), 1u);
  base::clock::advance(io_, 1s);
  EXPECT_EQ(checks(), 2u);
  // An outside edit is restored at the next tick.
  auto rules = system_->stored_rules();
  rules[0].enabled = false;
  system_->set_stored_rules(rules);
  base::clock::advance(io_, 15s);
  EXPECT_EQ(checks(), 3u);
  EXPECT_EQ(stored(), desired(true, false));

  host_.shutting = true;
  base::clock::advance(io_, 15s);
  EXPECT_TRUE(task_.finished());
  EXPECT_EQ(checks(), 3u);
}

TEST_F(NetworkTask, ChangesWithinTheSettlePauseGiveOneForcedPass) {
  start();
  ASSERT_TRUE(backend_->notifier);
  backend_->notifier->raise();
  base::clock::advance(io_, 500ms);
  backend_->notifier->raise();
  backend_->notifier->raise();
  EXPECT_EQ(applies(), 1u);
  base::clock::advance(io_, 500ms);
  EXPECT_EQ(applies(), 2u);
  base::clock::advance(io_, 5s);
  EXPECT_EQ(applies(), 2u);
  EXPECT_EQ(checks(), 1u);
  // The tick keeps its schedule.
  base::clock::advance(io_, 9s);
  EXPECT_EQ(checks(), 2u);
}

TEST_F(NetworkTask, AStoppedWatcherGivesOneForcedPassThenPolling) {
  start();
  backend_->notifier->stop();
  base::clock::advance(io_, 1s);
  EXPECT_EQ(applies(), 2u);
  backend_->notifier->raise();  // nobody listens any more
  base::clock::advance(io_, 14s);
  EXPECT_EQ(applies(), 2u);
  EXPECT_EQ(checks(), 2u);
  base::clock::advance(io_, 30s);
  EXPECT_EQ(checks(), 4u);
}

TEST_F(NetworkTask, WithoutAWatcherItPolls) {
  backend_->with_watcher = false;
  start();
  EXPECT_EQ(applies(), 1u);
  EXPECT_EQ(checks(), 1u);
  base::clock::advance(io_, 45s);
  EXPECT_EQ(checks(), 4u);
  task_.abort();
  base::clock::run_ready(io_);
  EXPECT_EQ(task_.outcome(), base::async::TaskOutcome::Aborted);
}

// Says whether it still lived when its networks were read.
class LifetimeBackend final : public NetworkAccessBackend {
 public:
  struct Record {
    bool destroyed = false;
    std::optional<bool> destroyed_when_read;
  };
  explicit LifetimeBackend(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ~LifetimeBackend() override { record_->destroyed = true; }
  std::string computer_name() override { return "DESK"; }
  AccessResult<std::vector<AdapterNetwork>> networks() override {
    record_->destroyed_when_read = record_->destroyed;
    return std::vector<AdapterNetwork>{};
  }
  std::shared_ptr<Firewall> firewall() override { return nullptr; }
  std::unique_ptr<network::ChangeSubscription> watch_network_changes() override { return nullptr; }

 private:
  std::shared_ptr<Record> record_;
};

// A read still waiting for the blocking pool when the service stops runs after its caller and
// the service state are gone: it must keep the backend it reads (the service crashed at stop).
TEST(NetworkAccessRefresh, AReadLeftOnTheBlockingPoolKeepsItsBackend) {
  asio::io_context io, pool;
  auto record = std::make_shared<LifetimeBackend::Record>();
  auto access = std::make_unique<NetworkAccess>(std::make_shared<LifetimeBackend>(record));
  auto refresh = base::async::spawn(io, "quillmere_core::test",
                                    na::refresh_state(*access, pool.get_executor()));
  base::clock::run_ready(io);
  refresh.abort();
  base::clock::run_ready(io);
  ASSERT_TRUE(refresh.finished());
  access.reset();
  // Otherwise the read below would call into a destroyed backend.
  ASSERT_FALSE(record->destroyed);

  pool.run();
  EXPECT_EQ(record->destroyed_when_read, false);
  EXPECT_TRUE(record->destroyed);
}

}  // namespace
}  // namespace quillmere::service
