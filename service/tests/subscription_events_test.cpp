// A subscribed connection's events over a scripted run of every request kind and of changes made
// outside any request. At each point where the service has settled, the subscriber has been sent
// exactly the parts a full snapshot shows changed since the last point, each as one event in the
// snapshot's order; a request's own changes arrive before the next periodic check, and a change
// nothing announces by the check after it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "one_network_backend.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/ipc/elevation.hpp"
#include "quillmere/ipc/subscription.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/pipe.hpp"
#include "quillmere/service/requests.hpp"
#include "requests_kinds.hpp"
#include "service_fixture.hpp"

namespace quillmere::service {
namespace {

namespace r = ipc::request;
using namespace std::chrono_literals;

std::string frame_text(const ipc::NodeFrame& frame) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
  ipc::write_json(w, frame);
  return w.take();
}

// A firewall whose rules can vanish behind the service's back and whose additions can fail.
class OutsideFirewall final : public Firewall {
 public:
  std::string program_path() const override { return "quillmere-core"; }
  AccessResult<FirewallState> state() override { return FirewallState{}; }
  AccessResult<std::vector<FirewallRule>> rules() override { return rules_; }
  AccessResult<std::vector<FirewallRule>> rules_named(const std::vector<std::string>&) override {
    return rules_;
  }
  AccessResult<> add_rule(const FirewallRule& rule) override {
    if (refuse) return std::unexpected(std::string("refused by policy"));
    rules_.push_back(rule);
    return {};
  }
  AccessResult<> remove_rule(const std::string& name) override {
    std::erase_if(rules_, [&](const FirewallRule& r) { return r.name == name; });
    return {};
  }
  void remove_all() { rules_.clear(); }
  bool refuse = false;

 private:
  std::vector<FirewallRule> rules_;
};

using FirewallBackend = testing::OneNetworkBackend<OutsideFirewall>;

// One subscription of the service's pipe, its frames read by the test, and the oracle: the parts
// as the subscriber was last told them, against a full snapshot taken at the same moment.
class Subscriber {
 public:
  Subscriber(testing::Services& services, std::shared_ptr<ServiceState> state)
      : services_(services), state_(std::move(state)) {
    auto [sender, receiver] = base::async::bounded_channel<ipc::NodeFrame>(4096);
    frames_.emplace(std::move(receiver));
    task_ =
        base::async::spawn(services_.mesh.io.get_executor(), "subscription under test",
                           ipc::subscription::run(pipe_service(state_), cell_, std::move(sender)));
  }
  ~Subscriber() {
    task_.abort();
    services_.mesh.run([](base::async::Task t) -> asio::awaitable<void> {
      auto joining = t.join();
      co_await std::move(joining);
    }(task_));
  }

  // The frames sent since the last call.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    while (auto frame = frames_->try_recv()) out.push_back(frame_text(*frame));
    return out;
  }

  // The events a subscriber should have been sent since the last call: each part whose written
  // form differs from the last one sent, and the catalogue after every reload.
  std::vector<std::string> expected() {
    ipc::server::Snapshot now = services_.mesh.run(requests::collect_snapshot(state_));
    std::vector<std::string> out;
    const bool first = view_.empty();
    view_.resize(now.events.size());
    for (std::size_t i = 0; i < now.events.size(); ++i) {
      std::string text = frame_text(ipc::NodeFrame::event(now.events[i]));
      const bool reloaded = std::holds_alternative<ipc::payload::PortalCatalogue>(now.events[i]) &&
                            now.catalogue_generation != generation_;
      if (first || text != view_[i] || reloaded) out.push_back(text);
      view_[i] = std::move(text);
    }
    generation_ = now.catalogue_generation;
    if (first) out.push_back(frame_text(ipc::NodeFrame::event(ipc::payload::Elevation{false})));
    return out;
  }

 private:
  testing::Services& services_;
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<ipc::elevation::GrantCell> cell_ = std::make_shared<ipc::elevation::GrantCell>(1);
  std::optional<base::async::Receiver<ipc::NodeFrame>> frames_;
  base::async::Task task_;
  std::vector<std::string> view_;
  std::uint64_t generation_ = 0;
};

struct Step {
  std::string name;
  std::function<void()> run;
  bool at_once = true;  // announced: its events come before the next periodic check
};

// Runs the steps; after each, the events up to the moment it ended, and then those of the next
// periodic checks until the service is quiet, must be exactly what the snapshots show.
void run_script(testing::Services& services, Subscriber& subscriber,
                const std::vector<Step>& steps) {
  auto settle = [&](const std::string& after) {
    for (int pass = 0; pass < 8; ++pass) {
      services.mesh.advance(ipc::subscription::check_period + 50ms);
      auto got = subscriber.received();
      EXPECT_EQ(got, subscriber.expected()) << "the checks after " << after;
      if (got.empty()) return;
    }
    ADD_FAILURE() << "the service did not settle after " << after;
  };
  base::clock::run_ready(services.mesh.io);
  EXPECT_EQ(subscriber.received(), subscriber.expected()) << "the first picture";
  settle("subscribing");
  for (const Step& step : steps) {
    step.run();
    base::clock::run_ready(services.mesh.io);
    auto got = subscriber.received();
    if (step.at_once) {
      EXPECT_EQ(got, subscriber.expected()) << step.name;
    } else {
      EXPECT_EQ(got, std::vector<std::string>{}) << step.name << " was not announced";
    }
    settle(step.name);
  }
}

TEST(Subscription, EveryRequestKindAndOutsideChangeGiveTheChangedPartsOnly) {
  testing::Services services;
  auto firewall = std::make_shared<OutsideFirewall>();
  auto& desk = services.start("desk", 4001, [&](StartOptions& o) {
    o.network_access =
        std::make_shared<FirewallBackend>(firewall, NetworkCategory::private_network);
  });
  const auto state = desk.state;
  services.mesh.advance(1s);  // the network task's first pass
  Subscriber subscriber(services, state);

  auto ask = [&](ipc::IpcRequest request) {
    return [&services, state, request] { (void)services.ask(state, request); };
  };
  std::vector<Step> steps;
  std::vector<Step> removal;
  for (const testing::Case& c : testing::all_kinds()) {
    if (c.stopped == testing::connection_kind) continue;
    Step step{c.name, ask(c.request)};
    (std::holds_alternative<r::RemoveNode>(c.request) ? removal : steps).push_back(step);
  }
  // The kinds again with the Node running from the start, then outside changes, then the removal.
  std::vector<Step> script = steps;
  script.push_back({"StartMesh again", ask(r::StartMesh{})});
  script.insert(script.end(), steps.begin(), steps.end());
  script.push_back({"StartMesh once more", ask(r::StartMesh{})});
  script.push_back(
      {"SetHopSettings to others", ask(r::SetHopSettings{1500, false, true, false, true})});
  script.push_back({"SetClipboardSharing on", ask(r::SetClipboardSharing{{true, true}})});
  script.push_back({"SetLanDiscovery on", ask(r::SetLanDiscovery{true})});
  script.push_back({"SetLayoutToggleOverride off", ask(r::SetLayoutToggleOverride{std::nullopt})});
  script.push_back({"SetCrashReporting off", ask(r::SetCrashReporting{false})});
  script.push_back({"SetListenAddress back", ask(r::SetListenAddress{mesh::testing::local(4001)})});
  script.push_back({"StopMesh", ask(r::StopMesh{})});
  script.push_back({"StartMesh on the old address", ask(r::StartMesh{})});
  script.push_back({"a replica write outside the pipe",
                    [&] { ASSERT_TRUE(state->replica->set_favourite("spiral", false)); }});
  script.push_back({"a catalogue reload outside the pipe", [&] { reload_portals(*state); }, false});
  script.push_back({"the firewall rules removed outside, and adding refused",
                    [&] {
                      firewall->remove_all();
                      firewall->refuse = true;
                    },
                    false});
  script.push_back({"Ping, whose reconcile puts the rules back", ask(r::Ping{})});
  script.push_back({"the firewall accepts again", [&] { firewall->refuse = false; }, false});
  script.push_back({"GetStatus, whose reconcile succeeds", ask(r::GetStatus{})});
  script.push_back({"Ping with nothing changed", ask(r::Ping{})});
  script.insert(script.end(), removal.begin(), removal.end());
  run_script(services, subscriber, script);
}

}  // namespace
}  // namespace quillmere::service
