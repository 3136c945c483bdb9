// The status the pipe shows: pending join requests and the network access of each network.

#include "quillmere/service/status.hpp"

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
#include "quillmere/service/requests.hpp"
#include "service_fixture.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
namespace r = ipc::request;
using mesh::testing::local;
using testing::describe;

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
